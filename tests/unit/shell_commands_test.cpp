// ctest: lock=keyring
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "hotkey/hotkey_rules.h"
#include "shell/commands.h"
#include "shell/task_pool.h"
#include "site/key_store.h"
#include "support/fake_app.h"
#include "support/fake_site.h"
#include "support/game_files.h"
#include "support/recording_reply.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace quilby {
namespace {

using nlohmann::json;

// Fixture for the command tests. Each test gets a fresh temporary folder, a fake app that records
// every call made on it, and shared state whose settings path lies inside that folder, so
// settings_written() shows whether a command saved.
class Commands : public ::testing::Test {
protected:
    Commands() {
        // The value is overwritten so that every command that contacts the site fails quickly.
        // Tests that need a working site set their own fake address, and the destructor removes
        // the variable either way.
        setenv("QUILBY_SITE", "http://127.0.0.1:9", 1);  // nothing listens on the discard port
        AppState initial;
        initial.settings_path = dir / "settings.json";
        // last_run starts at a small fixed value, so a test can see when a command moves it.
        initial.last_run = 1'000;
        // The initial state is moved into the shared state. Later tests read and change it only
        // through app_state's lock.
        shared = Shared::make(std::move(initial));
    }
    // Removing the variable keeps a site address set by one test from reaching the next test in
    // the same process.
    ~Commands() override { unsetenv("QUILBY_SITE"); }

    // Dispatches and waits for the one answer: {true, json} or {false, text}.
    std::pair<bool, std::string> call(const std::string& name, const std::string& args = "{}") {
        // A new reply for each call, so answers from earlier calls cannot be counted for this one.
        auto reply = std::make_shared<test::RecordingReply>();
        // dispatch_command returns false when it refuses a name, and then no answer arrives. The
        // expectation names the command so the failure is easy to trace.
        EXPECT_TRUE(dispatch_command(app, shared, Invocation{name, args, "main"}, reply)) << name;
        // wait() gives an empty optional when no answer came.
        auto answer = reply->wait();
        EXPECT_TRUE(answer.has_value()) << name << " was not answered";
        // A missing answer becomes {false, "no answer"}. The caller can then go on checking
        // instead of reading an empty optional.
        return answer.value_or(std::make_pair(false, std::string("no answer")));
    }
    // On failure this returns a null json. Indexing a null json with operator[] turns it into an
    // object, so later field checks fail instead of throwing.
    json status(const std::string& name, const std::string& args = "{}") {
        auto [ok, text] = call(name, args);
        EXPECT_TRUE(ok) << name << ": " << text;
        return ok ? json::parse(text) : json();
    }
    // The fixture never creates this file, so its presence means a command saved the settings.
    bool settings_written() const { return std::filesystem::exists(dir / "settings.json"); }
    // The settings are copied out while the lock is held. The lock is released when the function
    // returns, before the caller inspects the copy.
    Config settings() {
        auto state = shared.app_state->lock();
        return state->settings;
    }

    // Members are destroyed in reverse order, so the folder outlives shared and app, which refer
    // to paths inside it.
    test::TempDir dir;
    test::FakeApp app;
    Shared shared;
};

// Names are matched exactly: a misspelling, a different case, an empty name and a plugin-style
// name are all refused without any answer.
TEST_F(Commands, UnknownNamesAreNotTaken) {
    auto reply = std::make_shared<test::RecordingReply>();
    for (const char* name : {"get_staus", "GET_STATUS", "", "plugin:event|listen"}) {
        EXPECT_FALSE(dispatch_command(app, shared, Invocation{name, "{}", "main"}, reply)) << name;
    }
    // A refused dispatch never writes to the reply.
    EXPECT_EQ(reply->answers(), 0);
    // The not-found text contains the requested name exactly as given.
    EXPECT_EQ(command_not_found_text("get_staus"), "Command get_staus not found");
}

// Each refusal answers the text "invalid args `key` for command `name`: reason". The reason is
// either a missing key, a type mismatch, or the JSON reader's own error.
TEST_F(Commands, BadArgumentsAreRejectedWithTheFrameworkTexts) {
    struct Case {
        std::string name, args, text;
    };
    const Case cases[] = {
        {"start_link", "{}",
         "invalid args `withCode` for command `start_link`: command start_link missing required key withCode"},
        {"set_hotkey", R"({"on":"yes"})",
         "invalid args `on` for command `set_hotkey`: invalid type: string \"yes\", expected a boolean"},
        {"set_autostart", R"({"on":null})",
         "invalid args `on` for command `set_autostart`: invalid type: null, expected a boolean"},
        {"set_schedule", R"({"schedule":5})",
         "invalid args `schedule` for command `set_schedule`: invalid type: integer `5`, expected a string"},
        {"search_site", R"({"query":"x"})",
         "invalid args `text` for command `search_site`: command search_site missing required key text"},
        // Arguments the JSON reader refuses: its own reason, not a missing key.
        {"search_site", R"({"text":"a\ud800b"})",
         "invalid args `text` for command `search_site`: parse error at line 1, column 17: syntax error while "
         "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
         "'\"a\\ud800b'"},
        {"set_hotkey", R"({"on":true,"deep":)" + std::string(128, '[') + std::string(128, ']') + "}",
         "invalid args `on` for command `set_hotkey`: recursion limit exceeded"},
    };
    // call() waits for each answer, so the cases run one after another.
    for (const Case& c : cases) {
        auto [ok, text] = call(c.name, c.args);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(text, c.text);
    }
    // Bad arguments are refused before any effect: nothing is saved, no hotkey is stored and no
    // URL is opened.
    EXPECT_FALSE(settings_written());
    EXPECT_FALSE(settings().hotkey.has_value());
    EXPECT_TRUE(app.calls_of("open").empty());
}

TEST_F(Commands, GetStatusAnswersTheRecord) {
    json s = status("get_status");
    EXPECT_EQ(s["version"], "0.3.0");
    EXPECT_EQ(s["linked"], false);
    // The status record has exactly 19 keys. Adding or removing a field changes this count.
    EXPECT_EQ(s.size(), 19u);
    EXPECT_TRUE(app.status_events().empty());  // quick commands send no event
}

// Values outside the accepted set are not errors. The command answers the status, leaves the
// schedule at "saved" and saves nothing.
TEST_F(Commands, SetScheduleAcceptsOnlyTheFiveValues) {
    // Near misses: a number that is not one of the five values, a different case, and a leading
    // space.
    for (const char* refused : {R"({"schedule":"15"})", R"({"schedule":"Saved"})", R"({"schedule":" 5"})"}) {
        json s = status("set_schedule", refused);
        EXPECT_EQ(s["schedule"], "saved") << refused;
        EXPECT_FALSE(settings_written()) << refused;
    }
    {
        // paused is set directly so the test can show that choosing a schedule clears it.
        auto state = shared.app_state->lock();
        state->settings.paused = true;
    }
    // The unknown key "extra" is ignored, not refused.
    json s = status("set_schedule", R"({"schedule":"manual","extra":1})");
    EXPECT_EQ(s["schedule"], "manual");
    EXPECT_EQ(settings().schedule, "manual");
    EXPECT_FALSE(settings().paused);
    EXPECT_TRUE(settings_written());
    s = status("set_schedule", R"({"schedule":"5"})");
    EXPECT_EQ(s["schedule"], "5");
    // next_check is read as an unsigned count to compare with last_run.
    const std::uint64_t next = s["next_check"];
    EXPECT_GT(next, 1'000u + 300u);  // last_run was reset to now
}

TEST_F(Commands, SearchKeysRegisterNewBeforeReleasingOld) {
    // Text of the default shortcut, the one in effect while hotkey_keys is unset.
    const std::string old_keys = test::FakeApp::shortcut_text(effective_hotkey(Config{}.hotkey_keys));
    // The test registers the default first, so the command has an old shortcut to release.
    ASSERT_TRUE(app.hotkey_register(effective_hotkey(Config{}.hotkey_keys)));
    json s = status("set_search_keys", R"({"keys":"Ctrl+Alt+Shift+KeyG"})");
    // The stored and answered text is normalised: "Ctrl" becomes "Control".
    EXPECT_EQ(s["hotkey_keys"], "Control+Alt+Shift+KeyG");
    EXPECT_EQ(s["hotkey_taken"], false);
    EXPECT_EQ(settings().hotkey_keys, "Control+Alt+Shift+KeyG");
    const auto regs = app.calls_of("register");
    const auto unregs = app.calls_of("unregister");
    // Two registrations (the test's and the command's) and a single release. Together with the
    // final registered set, this shows the new shortcut held and the old one dropped.
    ASSERT_EQ(regs.size(), 2u);
    ASSERT_EQ(unregs.size(), 1u);
    EXPECT_EQ(unregs[0].a, old_keys);
    EXPECT_EQ(app.registered(),
              std::set<std::string>{test::FakeApp::shortcut_text(*parse_shortcut("Control+Alt+Shift+KeyG"))});

    // The same keys again: stored and saved, the service is not asked.
    std::filesystem::remove(dir / "settings.json");
    // Earlier calls are cleared so the checks below see only the repeated command.
    app.clear();
    // Keys equal to the stored ones are saved again, but nothing is registered or released.
    status("set_search_keys", R"({"keys":"Control+Alt+Shift+KeyG"})");
    EXPECT_TRUE(settings_written());
    EXPECT_TRUE(app.calls_of("register").empty());
    EXPECT_TRUE(app.calls_of("unregister").empty());
}

// Each refusal answers its own text. The stored keys, the registered default and the settings file
// stay as they were.
TEST_F(Commands, SearchKeysRefusalsStoreNothing) {
    ASSERT_TRUE(app.hotkey_register(effective_hotkey(Config{}.hotkey_keys)));
    // The fake refuses the first shortcut as unusable and reports the second as held by another
    // program. KeyF is in neither set.
    app.unusable_here.insert(test::FakeApp::shortcut_text(*parse_shortcut("Control+Alt+F5")));
    app.taken_by_others.insert(test::FakeApp::shortcut_text(*parse_shortcut("Control+Shift+KeyX")));
    struct Case {
        std::string keys, text;
    };
    const Case cases[] = {
        {"Ctrl+Alt+KeyF", "Ctrl and Alt together type symbols on some keyboards. Add Shift, or use a function key."},
        {"Ctrl+Alt+F5", "That combination is not one this computer can use."},
        {"Ctrl+Shift+KeyX", "Another program is already using that combination. Choose another."},
    };
    for (const Case& c : cases) {
        auto [ok, text] = call("set_search_keys", json{{"keys", c.keys}}.dump());
        EXPECT_FALSE(ok) << c.keys;
        EXPECT_EQ(text, c.text);
    }
    // hotkey_keys stays unset, so the default stays in effect.
    EXPECT_FALSE(settings().hotkey_keys.has_value());
    EXPECT_TRUE(app.hotkey_is_registered(effective_hotkey(Config{}.hotkey_keys)));  // old one kept
    EXPECT_FALSE(settings_written());
}

// With the hotkey off, new keys are stored but not registered. Switching it on registers the
// stored keys, and switching it off releases them.
TEST_F(Commands, SearchKeysWithHotkeyOffThenSwitchedOn) {
    {
        auto state = shared.app_state->lock();
        state->settings.hotkey = false;
    }
    json s = status("set_search_keys", R"({"keys":"Shift+Super+KeyA"})");
    EXPECT_EQ(s["hotkey_keys"], "Shift+Super+KeyA");
    EXPECT_EQ(s["hotkey"], false);
    EXPECT_EQ(s["hotkey_taken"], false);
    // Nothing is registered while the hotkey is off.
    EXPECT_TRUE(app.calls_of("register").empty());
    s = status("set_hotkey", R"({"on":true})");
    EXPECT_EQ(s["hotkey"], true);
    // Switching on registers the keys stored while it was off, not the default.
    EXPECT_EQ(app.registered(),
              std::set<std::string>{test::FakeApp::shortcut_text(*parse_shortcut("Shift+Super+KeyA"))});
    s = status("set_hotkey", R"({"on":false})");
    EXPECT_TRUE(app.registered().empty());
    EXPECT_EQ(settings().hotkey, false);
}

// A shortcut held by another program does not refuse set_hotkey. The setting is stored as on, and
// the record reports hotkey_taken.
TEST_F(Commands, SetHotkeyWhileTakenReportsTaken) {
    app.taken_by_others.insert(test::FakeApp::shortcut_text(effective_hotkey(Config{}.hotkey_keys)));
    json s = status("set_hotkey", R"({"on":true})");
    EXPECT_EQ(s["hotkey"], true);
    EXPECT_EQ(s["hotkey_taken"], true);
    EXPECT_EQ(settings().hotkey, true);
}

// The answered autostart value changes with each request. The settings file is never written, so
// autostart is not kept there.
TEST_F(Commands, SetAutostartReadsTheServiceBack) {
    EXPECT_EQ(status("set_autostart", R"({"on":true})")["autostart"], true);
    EXPECT_EQ(status("set_autostart", R"({"on":false})")["autostart"], false);
    EXPECT_FALSE(settings_written());
}

TEST_F(Commands, UnlinkForgetsKeyAccountAndUploads) {
    // A key is written to the keyring entry so the test can check that unlink removes it.
    ASSERT_TRUE(site::upload_key_entry()->write("qbk_unlink_test"));
    {
        auto state = shared.app_state->lock();
        state->upload_key = "qbk_unlink_test";
        state->settings.account_name = "Ann";
        // One upload record, which unlink must clear.
        state->settings.uploaded["/x"] = "1:2";
        state->settings.folder = "/games/_forever_";
        state->settings.last_sync = 5;
    }
    // Unlink clears the key, the account name and the upload records. The folder and last_sync are
    // kept.
    json s = status("unlink");
    EXPECT_EQ(s["linked"], false);
    EXPECT_TRUE(s["account_name"].is_null());
    EXPECT_EQ(s["folder"], "/games/_forever_");
    EXPECT_EQ(s["last_sync"], 5);
    EXPECT_TRUE(settings().uploaded.empty());
    EXPECT_FALSE(site::upload_key_entry()->read().has_value());
    // Not linked any more: the same again is no error.
    EXPECT_EQ(status("unlink")["linked"], false);
}

TEST_F(Commands, CancelLinkSetsTheFlag) {
    // cancel_link answers JSON null and sets the shared link_cancel flag.
    EXPECT_EQ(call("cancel_link"), std::make_pair(true, std::string("null")));
    EXPECT_TRUE(shared.link_cancel->load());
}

// Traced from the cases: leading and trailing spaces are dropped, and a run of spaces becomes one
// %20. A tab or newline is dropped, not turned into a space. Every byte except letters and digits
// is percent-encoded, including - _ . ~. The text is cut to 80 characters after cleaning, so 79
// x's, a space and y give 79 x's and %20. Text that cleans to nothing opens no URL.
TEST_F(Commands, SearchSiteCleansEncodesOpensAndHides) {
    struct Case {
        std::string text;
        std::string opened;  // empty: nothing opened
    };
    // In the non-ASCII case, the bytes before "a" are dropped and the bytes between "a" and "b"
    // become one %20, as the expected text shows.
    const Case cases[] = {
        {"  Arcanite   Bar ", "Arcanite%20Bar"},
        {"Arcanite\tBar", "ArcaniteBar"},
        {"Arcanite\n Bar", "Arcanite%20Bar"},
        {"Linen Cloth (x5)", "Linen%20Cloth%20%28x5%29"},
        {"\xC3\x96lfass", "%C3%96lfass"},
        {"a-b_c.d~e", "a%2Db%5Fc%2Ed%7Ee"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {std::string(79, 'x') + "   y", std::string(79, 'x') + "%20"},
        {"\xE3\x80\x80\xC2\xA0"
         "a"
         "\xE2\x80\xA8"
         "b",
         "a%20b"},
        {" \t\n ", ""},
        {"", ""},
    };
    // The search window exists, so every call, even one that opens nothing, must hide it once.
    app.windows.insert("search");
    for (const Case& c : cases) {
        // Recorded calls are cleared for each case, so URL and hide counts belong to that case
        // alone.
        app.clear();
        EXPECT_EQ(call("search_site", json{{"text", c.text}}.dump()), std::make_pair(true, std::string("null")));
        const auto urls = app.opened_urls();
        if (c.opened.empty()) {
            EXPECT_TRUE(urls.empty()) << c.text;
        } else {
            ASSERT_EQ(urls.size(), 1u) << c.text;
            // The query is appended to the base address taken from QUILBY_SITE.
            EXPECT_EQ(urls[0], "http://127.0.0.1:9/search?q=" + c.opened);
            EXPECT_EQ(app.calls_of("open")[0].b, "no wait");  // on the event loop
        }
        EXPECT_EQ(app.calls_of("hide").size(), 1u) << c.text;
    }
    // Never built: the search still opens and nothing is hidden.
    app.windows.erase("search");
    app.clear();
    call("search_site", R"({"text":"x"})");
    EXPECT_EQ(app.opened_urls().size(), 1u);
    EXPECT_TRUE(app.calls_of("hide").empty());
}

// Of the three pages, only "/ledger/auctions" opens. "/Ledger", which differs only in case, and
// "/search" open nothing.
TEST_F(Commands, OpenSiteAndHideSearch) {
    call("open_site", R"({"page":"/ledger/auctions"})");
    call("open_site", R"({"page":"/Ledger"})");
    call("open_site", R"({"page":"/search"})");
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"http://127.0.0.1:9/ledger/auctions"});
    EXPECT_EQ(app.calls_of("open").at(0).b, "no wait");  // on the event loop
    // hide_search answers null even when there is no window to hide.
    EXPECT_EQ(call("hide_search"), std::make_pair(true, std::string("null")));
    EXPECT_TRUE(app.calls_of("hide").empty());  // no search window yet
}

// Three outcomes: a cancel changes nothing, a folder without the flavour is refused with an error,
// and the flavour folder itself is stored together with its flavour name.
TEST_F(Commands, ChooseFolder) {
    // Cancelled: nothing changes.
    json s = status("choose_folder");
    EXPECT_TRUE(s["folder"].is_null());
    EXPECT_FALSE(settings_written());
    // The dialog title is the first argument recorded for the pick.
    EXPECT_EQ(app.calls_of("pick_folder").at(0).a, "Choose your World of Warcraft folder");

    // A folder without any flavour folder.
    std::filesystem::create_directories(dir / "empty");
    // picked_folder is what the fake dialog returns. While it is unset, the pick counts as
    // cancelled.
    app.picked_folder = (dir / "empty").string();
    s = status("choose_folder");
    EXPECT_EQ(s["error"], "That folder is not a World of Warcraft folder. Pick the one that holds _forever_.");
    EXPECT_TRUE(s["folder"].is_null());
    // A refused folder still saves the settings, unlike a cancel.
    EXPECT_TRUE(settings_written());

    // The flavour folder itself.
    const auto flavour = dir / "World of Warcraft" / "_forever_";
    std::filesystem::create_directories(flavour / "WTF");
    app.picked_folder = flavour.string();
    s = status("choose_folder");
    // The flavour folder is stored exactly as it was picked.
    EXPECT_EQ(s["folder"], flavour.string());
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_EQ(s["flavour"], "_forever_");

    // A game whose path is no UTF-8 text: it cannot be kept, and the folder stays as it was.
    const auto unkept = dir / "Spiele-f\xfcr-WoW" / "World of Warcraft";
    std::filesystem::create_directories(unkept / "_forever_" / "WTF");
    // Both the install folder and its flavour folder are refused with the same text.
    for (const auto& pick : {unkept, unkept / "_forever_"}) {
        app.picked_folder = pick.string();
        s = status("choose_folder");
        EXPECT_EQ(s["error"],
                  "That folder's path has characters that cannot be kept; rename the folder or choose another.");
        EXPECT_EQ(s["folder"], flavour.string());
        // The file on disk still holds the earlier folder, not only the state in memory.
        EXPECT_EQ(load_settings(dir / "settings.json").folder, flavour.string());
    }
}

// Open folder dialogs hold no task worker. Even with one more dialog open than the worker cap,
// another slow command is still answered.
TEST_F(Commands, OpenFolderDialogsKeepNoWorkerFromTheOtherSlowCommands) {
    // hold_picks keeps every dialog open until answer_picks() is called.
    app.hold_picks = true;
    std::vector<std::shared_ptr<test::RecordingReply>> picks;
    // The loop uses <=, so cap + 1 dialogs are opened. If each dialog held a worker, latest_addon
    // would have none left.
    for (std::size_t i = 0; i <= kTaskWorkerCap; ++i) {
        picks.push_back(std::make_shared<test::RecordingReply>());
        ASSERT_TRUE(dispatch_command(app, shared, Invocation{"choose_folder", "{}", "main"}, picks.back()));
    }
    EXPECT_EQ(app.calls_of("pick_folder").size(), kTaskWorkerCap + 1) << "each call opens its own dialog";
    // Answered while every dialog is still open.
    EXPECT_EQ(call("latest_addon"), std::make_pair(true, std::string("null")));
    for (const auto& pick : picks) EXPECT_EQ(pick->answers(), 0);

    app.answer_picks();  // all cancelled
    for (const auto& pick : picks) {
        const auto answered = pick->wait();
        ASSERT_TRUE(answered.has_value());
        // A cancelled pick is answered as a success.
        EXPECT_TRUE(answered->first) << answered->second;
    }
    EXPECT_FALSE(settings_written());
}

// When the prefix holds no game, find_game keeps the stored folder and answers an error. The
// settings are still saved.
TEST_F(Commands, FindGameWithoutTheGameKeepsTheFolder) {
    // An empty prefix folder, so nothing is found.
    test::TempDir prefix;
    setenv("WINEPREFIX", prefix.path().c_str(), 1);
    {
        auto state = shared.app_state->lock();
        state->settings.folder = "/kept";
    }
    json s = status("find_game");
    // The variable is removed right after the call, before any checks run.
    unsetenv("WINEPREFIX");
    EXPECT_EQ(s["error"], "World of Warcraft: Forever was not found by itself. Choose the folder below.");
    EXPECT_EQ(s["folder"], "/kept");
    EXPECT_TRUE(settings_written());
}

// A Wine-style prefix: the install is under drive_c, and dosdevices/c: links to it. Both _classic_
// and _forever_ exist, and _forever_ is the flavour chosen.
TEST_F(Commands, FindGameStoresTheForeverFolder) {
    test::TempDir prefix;
    const auto install = prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft";
    std::filesystem::create_directories(install / "_classic_" / "WTF");
    std::filesystem::create_directories(install / "_forever_" / "WTF");
    std::filesystem::create_directories(prefix / "dosdevices");
    std::filesystem::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    setenv("WINEPREFIX", prefix.path().c_str(), 1);
    {
        auto state = shared.app_state->lock();
        // An earlier error, which success must clear.
        state->error = "older message";
    }
    json s = status("find_game");
    unsetenv("WINEPREFIX");
    EXPECT_TRUE(s["error"].is_null());
    // Only the type of folder is checked here, not its exact text.
    ASSERT_TRUE(s["folder"].is_string());
    EXPECT_EQ(s["flavour"], "_forever_");
}

// With no folder, install_addon refuses with a text and saves nothing. With a folder but no site,
// it answers the status with an error and leaves last_message as it was.
TEST_F(Commands, InstallAddon) {
    auto [ok, text] = call("install_addon");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "Choose your World of Warcraft folder first.");
    EXPECT_FALSE(settings_written());

    {
        auto state = shared.app_state->lock();
        // The folder does not have to exist for the command to reach the site.
        state->settings.folder = (dir / "_forever_").string();
        state->settings.last_message = "before";
    }
    json s = status("install_addon");  // the site cannot be reached
    EXPECT_EQ(s["error"], "Could not reach quilby.app. Check your internet connection.");
    // A failed install keeps the earlier message.
    EXPECT_EQ(s["last_message"], "before");
    EXPECT_TRUE(settings_written());
}

TEST_F(Commands, LatestAddonAnswersNullWhenUnreachable) {
    EXPECT_EQ(call("latest_addon"), std::make_pair(true, std::string("null")));
}

// When not linked, sync_now answers the status without an event and without saving.
TEST_F(Commands, SyncNowNotLinkedAnswersStatusWithoutEvent) {
    json s = status("sync_now");
    EXPECT_EQ(s["linked"], false);
    EXPECT_TRUE(app.status_events().empty());
    EXPECT_FALSE(settings_written());
}

// The fake site serves a zip whose .toc version line is read back as addon_version. Success also
// clears the earlier error and sets the message.
TEST_F(Commands, InstallAddonSuccessShowsTheNewVersion) {
    test::FakeSite site;
    // This replaces the fixture's unreachable address. The fixture's destructor removes it
    // afterwards.
    setenv("QUILBY_SITE", site.base_url().c_str(), 1);
    site.on("GET", "/static/downloads/QuilbyLedger.zip",
            test::FakeResponse{
                .status = 200,
                .body = test::make_zip({{.name = "QuilbyLedger/QuilbyLedger.toc", .data = "## Version: 2.0.1\n"}})});
    {
        auto state = shared.app_state->lock();
        state->settings.folder = (dir / "_forever_").string();
        state->error = "older";
    }
    json s = status("install_addon");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_EQ(s["last_message"], "Addon installed. If the game is open, type /reload to load it.");
    EXPECT_EQ(s["addon_version"], "2.0.1");
    // The success message is kept in the settings as well as answered.
    EXPECT_EQ(settings().last_message, s["last_message"]);
}

// The saved file's contents are sent as the upload body, and the site's "new":2 becomes the
// message.
TEST_F(Commands, SyncNowUploadsAndAnswersTheOutcome) {
    test::FakeSite site;
    setenv("QUILBY_SITE", site.base_url().c_str(), 1);
    site.on("POST", "/api/v1/ledger/upload", test::FakeResponse::json(R"({"new":2})"));
    const auto folder = dir / "_forever_";
    test::write_saved_file(folder, "ACC", "QuilbyLedgerDB = {}", 1'000'000);
    {
        auto state = shared.app_state->lock();
        state->settings.folder = folder.string();
        state->upload_key = "qbk_sync_now";
    }
    json s = status("sync_now");
    EXPECT_EQ(s["last_message"], "2 new records uploaded.");
    // Exactly one upload reaches the site.
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].body, "QuilbyLedgerDB = {}");
    EXPECT_EQ(app.status_events().size(), 1u);    // from the upload routine
    EXPECT_TRUE(app.calls_of("notify").empty());  // sync_now does not notify
}

// Holds the answers of a fake-site route until opened. Declared after the site, it opens at
// the latest before the site stops, so a failed test never leaves the site waiting.
class Gate {
public:
    // Opening on destruction releases any handler still waiting, even after a failed assertion.
    ~Gate() { open(); }
    // The flag is set under the lock and waiters are woken after it is released. A waiter that
    // arrives later sees open and returns at once.
    void open() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    // For the route's handler; it may outlive the Gate.
    std::function<void()> waiter() const {
        // The shared state is captured by value, so the handler keeps it alive after the Gate is
        // gone.
        return [state = state_] {
            std::unique_lock lock(state->mutex);
            // The predicate makes a wakeup without open wait again.
            state->changed.wait(lock, [&] { return state->open; });
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    // Shared with every waiter the Gate hands out.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Five syncs waiting on a held upload do not stop install_addon. It is answered while only one
// upload has reached the site.
TEST_F(Commands, SyncsWaitingOnASlowUploadKeepNoCommandFromStarting) {
    test::FakeSite site;
    setenv("QUILBY_SITE", site.base_url().c_str(), 1);
    Gate uploads;  // the site holds every upload until it opens
    // Each upload request blocks in the handler until the gate opens.
    site.handle("POST", "/api/v1/ledger/upload", [wait = uploads.waiter()](const test::SiteRequest&) {
        wait();
        return test::FakeResponse::json(R"({"new":1})");
    });
    site.on("GET", "/static/downloads/QuilbyLedger.zip",
            test::FakeResponse{
                .status = 200,
                .body = test::make_zip({{.name = "QuilbyLedger/QuilbyLedger.toc", .data = "## Version: 2.0.1\n"}})});
    const auto folder = dir / "_forever_";
    test::write_saved_file(folder, "ACC", "QuilbyLedgerDB = {}", 1'000'000);
    {
        auto state = shared.app_state->lock();
        state->settings.folder = folder.string();
        state->upload_key = "qbk_sync_now";
    }

    // Five clicks on "Sync now": one upload on the site, four waiting for the upload lock.
    std::vector<std::shared_ptr<test::RecordingReply>> syncs;
    for (int i = 0; i < 5; ++i) {
        syncs.push_back(std::make_shared<test::RecordingReply>());
        ASSERT_TRUE(dispatch_command(app, shared, Invocation{"sync_now", "{}", "main"}, syncs.back()));
    }
    // Waits until the first upload reaches the site, so the other syncs are queued behind it.
    EXPECT_TRUE(site.wait_for_requests(1));

    // The install is answered while the upload is still held.
    auto install = std::make_shared<test::RecordingReply>();
    ASSERT_TRUE(dispatch_command(app, shared, Invocation{"install_addon", "{}", "main"}, install));
    const auto installed = install->wait();
    // An empty answer here means install_addon was held behind the uploads.
    EXPECT_TRUE(installed.has_value()) << "install_addon waited for the uploads";
    if (installed) {
        EXPECT_TRUE(installed->first) << installed->second;
        EXPECT_EQ(json::parse(installed->second)["addon_version"], "2.0.1");
    }
    // The other syncs have not sent anything yet.
    EXPECT_EQ(site.requests_to("/api/v1/ledger/upload").size(), 1u);
    // No sync has answered while the upload is held.
    for (const auto& sync : syncs) EXPECT_EQ(sync->answers(), 0);

    // Every task answers once, before the test's state goes.
    uploads.open();
    for (const auto& reply : syncs) {
        const auto answered = reply->wait();
        EXPECT_TRUE(answered && answered->first) << (answered ? answered->second : "no answer");
    }
    EXPECT_TRUE(install->wait().has_value());
    // Each reply is answered exactly once.
    for (const auto& reply : syncs) EXPECT_EQ(reply->answers(), 1);
    EXPECT_EQ(install->answers(), 1);
    EXPECT_EQ(site.requests_to("/api/v1/ledger/upload").size(), 5u) << "each sync makes its own forced pass";
}

// Tasks that block until released, as syncs waiting on the upload lock do.
class HeldTasks {
public:
    // Releases the tasks on destruction. In the pool tests the pool is declared first, so it is
    // destroyed after the tasks are freed.
    ~HeldTasks() { release_and_wait_done(); }
    // Queues n tasks; never waits for a worker.
    void spawn(TaskPool& pool, std::size_t n) {
        // resize sets one zero run count per task before any task can start. The tasks index into
        // runs_.
        runs_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Each task captures this, so the object must outlive the tasks. The failure callback
            // turns a task's error text into a test failure.
            pool.spawn([this, i] { run(i); }, [](std::string text) { ADD_FAILURE() << text; });
        }
    }
    // Hang guards only: they hold at once on a sound pool.
    bool wait_running(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The 60-second limit returns false on a hang instead of blocking forever.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ == n; });
    }
    bool release_and_wait_done() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        // Done is counted against the number of tasks spawned.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ == runs_.size(); });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::size_t running_ = 0;
    std::size_t peak_ = 0;
    std::size_t done_ = 0;
    std::vector<int> runs_;             // times each task ran
    std::vector<std::size_t> started_;  // task numbers, in the order they started
    std::set<std::thread::id> threads_;

private:
    // Records the task's start, its thread and the running count, then blocks until released.
    void run(std::size_t i) {
        std::unique_lock lock(mutex_);
        ++runs_[i];
        started_.push_back(i);
        threads_.insert(std::this_thread::get_id());
        // peak_ keeps the largest number of tasks running at once.
        peak_ = std::max(peak_, ++running_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --running_;
        ++done_;
        changed_.notify_all();
    }
};

// 100 blocked tasks never run on more than the cap. The first ones started are numbers 0 to cap -
// 1, and every task runs once.
TEST(TaskPool, ABurstOfBlockedTasksRunsOnAtMostTheCapEachOnce) {
    constexpr std::size_t kTasks = 100;
    TaskPool pool(kTaskWorkerCap, kTaskWorkerIdle);
    HeldTasks held;
    held.spawn(pool, kTasks);
    // The pool reaches the cap as soon as the tasks are spawned.
    EXPECT_EQ(pool.workers(), kTaskWorkerCap);
    ASSERT_TRUE(held.wait_running(kTaskWorkerCap));
    {
        std::lock_guard lock(held.mutex_);
        // In the order they came: the first ones hold the workers, the rest wait in the queue.
        std::vector<std::size_t> first = held.started_;
        // Workers may start their tasks in any order, so the started numbers are sorted before
        // comparing.
        std::sort(first.begin(), first.end());
        std::vector<std::size_t> expected(kTaskWorkerCap);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(first, expected);
    }
    ASSERT_TRUE(held.release_and_wait_done());
    std::lock_guard lock(held.mutex_);
    EXPECT_EQ(held.peak_, kTaskWorkerCap);
    // <= because a worker may run several tasks one after another.
    EXPECT_LE(held.threads_.size(), kTaskWorkerCap);
    EXPECT_EQ(held.runs_, std::vector<int>(kTasks, 1));
}

// With a 50 ms idle time, idle workers end, and a task spawned when no worker is left starts a new
// one.
TEST(TaskPool, IdleWorkersEndAndTheNextTaskStartsOne) {
    TaskPool pool(kTaskWorkerCap, std::chrono::milliseconds(50));
    HeldTasks held;
    held.spawn(pool, 3);
    // Three tasks, below the cap, get three workers.
    EXPECT_EQ(pool.workers(), 3u);
    ASSERT_TRUE(held.wait_running(3));
    ASSERT_TRUE(held.release_and_wait_done());
    // Polls for up to 30 seconds for the workers to end.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.workers() > 0 && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pool.workers(), 0u);

    std::promise<void> ran;
    pool.spawn([&] { ran.set_value(); }, [](std::string text) { ADD_FAILURE() << text; });
    EXPECT_EQ(pool.workers(), 1u);
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// run_blocking_job returns the job's value, or an error text: "task <id> panicked with message
// \"...\"" with the message escaped, or just " panicked" at the end when nothing derived from
// std::exception was thrown.
TEST(TaskPool, FailedJobsGiveThePoolTexts) {
    auto thrown = run_blocking_job([]() -> int { throw std::runtime_error("disk \"C\" said\tno\n"); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_TRUE(thrown.error().starts_with("task ")) << thrown.error();
    // The quotes, tab and newline in the message are escaped inside the quoted text.
    EXPECT_TRUE(thrown.error().ends_with(" panicked with message \"disk \\\"C\\\" said\\tno\\n\"")) << thrown.error();
    auto odd = run_blocking_job([] { throw 42; });
    ASSERT_FALSE(odd.has_value());
    // A thrown int carries no message, so the message part is left out.
    EXPECT_TRUE(odd.error().ends_with(" panicked")) << odd.error();
    EXPECT_EQ(task_cancelled_text(7), "task 7 was cancelled");
    EXPECT_EQ(*run_blocking_job([] { return 5; }), 5);
}

}  // namespace
}  // namespace quilby
