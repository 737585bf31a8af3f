/*
 * Checks the status record and the helpers that fill it. serialize_status and status_response must
 * write every field in a fixed order, with null for each absent optional and JSON escaping for
 * text. Pure helpers give the effective schedule, its minutes, the flavour taken from a folder and
 * the device name. The BuildStatus fixture wraps an AppState in an AppStateCell and calls
 * build_status against a FakeApp, so results depend both on the settings and on the app's answers
 * about autostart and the hotkey.
 */
#include "sync/status.h"

#include <gtest/gtest.h>

#include <map>

#include "hotkey/hotkey_rules.h"
#include "support/fake_app.h"
#include "support/game_files.h"
#include "support/temp_dir.h"

namespace quilby {
namespace {

// Only the required text is set. Every boolean is false except hotkey, which is true, and files is
// an empty array.
TEST(StatusJson, EveryOptionalAbsentWritesNullInOrder) {
    Status s;
    s.device = "My computer";
    s.schedule = "saved";
    s.hotkey_keys = "Control+Alt+Shift+KeyF";
    s.version = "0.3.0";
    EXPECT_EQ(serialize_status(s), R"({"linked":false,"linking":false,"link_code":null,"account_name":null,)"
                                   R"("device":"My computer","folder":null,"flavour":null,"files":[],)"
                                   R"("addon_version":null,"schedule":"saved","next_check":null,"autostart":false,)"
                                   R"("hotkey":true,"hotkey_taken":false,"hotkey_keys":"Control+Alt+Shift+KeyF",)"
                                   R"("last_sync":null,"last_message":null,"error":null,"version":"0.3.0"})");
}

TEST(StatusJson, FilledRecordWithEscapes) {
    Status s;
    s.linked = true;
    s.link_code = "AB-12";
    s.account_name = "Zoë \"Z\"";
    s.device = "pc\\1";
    s.folder = "/games/_forever_";
    s.flavour = "_forever_";
    s.files = {{"ACC", "/games/a.lua", 1700000000, 42}, {"B", "/b\x01", 1, 0}};
    s.addon_version = "1.2";
    s.schedule = "5";
    s.next_check = 1700000300;
    s.autostart = true;
    s.hotkey = false;
    s.hotkey_keys = "Control+Alt+F5";
    s.last_sync = 18446744073709551615u;
    s.last_message = "line\nbreak";
    s.error = "bad\ttab";
    s.version = "0.3.0";
    EXPECT_EQ(status_response(s), R"({"linked":true,"linking":false,"link_code":"AB-12","account_name":"Zoë \"Z\"",)"
                                  R"("device":"pc\\1","folder":"/games/_forever_","flavour":"_forever_","files":[)"
                                  R"({"account":"ACC","path":"/games/a.lua","modified":1700000000,"size":42},)"
                                  R"({"account":"B","path":"/b\u0001","modified":1,"size":0}],)"
                                  R"("addon_version":"1.2","schedule":"5","next_check":1700000300,"autostart":true,)"
                                  R"("hotkey":false,"hotkey_taken":false,"hotkey_keys":"Control+Alt+F5",)"
                                  R"("last_sync":18446744073709551615,"last_message":"line\nbreak",)"
                                  R"("error":"bad\ttab","version":"0.3.0"})");
}

// Only saved, manual, 1, 5 and 10 are kept, matched exactly. Anything else, an absent value
// included, becomes saved, or manual when paused. A recognised stored value beats paused: 1 with
// paused stays 1.
TEST(Schedule, EffectiveSchedule) {
    struct Case {
        std::optional<std::string> stored;
        bool paused;
        std::string want;
    };
    const Case cases[] = {
        {"saved", false, "saved"},
        {"1", true, "1"},
        {"5", false, "5"},
        {"10", false, "10"},
        {"manual", false, "manual"},
        {std::nullopt, false, "saved"},
        {std::nullopt, true, "manual"},
        {"15", false, "saved"},
        {"Saved", true, "manual"},
        {"05", false, "saved"},
        {"", false, "saved"},
    };
    for (const Case& c : cases) {
        Config config;
        config.schedule = c.stored;
        config.paused = c.paused;
        EXPECT_EQ(effective_schedule(config), c.want) << c.stored.value_or("<absent>");
    }
}

// Accepts digits with an optional leading plus and leading zeros, from 1 up to the uint64 maximum.
// One past the maximum, zero, a lone sign, a minus, blanks and the words saved and manual give no
// value.
TEST(Schedule, Minutes) {
    const std::map<std::string, std::optional<std::uint64_t>> cases = {
        {"saved", std::nullopt},
        {"manual", std::nullopt},
        {"1", 1},
        {"5", 5},
        {"10", 10},
        {"+7", 7},
        {"007", 7},
        {"0", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(schedule_minutes(text), want) << text;
}

// Trailing slashes and dot components are dropped before the last component is taken. A root, an
// empty path or a trailing .. gives none, and an invalid byte becomes the replacement character.
TEST(Flavour, LastComponent) {
    const std::map<std::string, std::optional<std::string>> cases = {
        {"/games/wow/_forever_", "_forever_"},
        {"/games/wow/_forever_/", "_forever_"},
        {"/games/wow/_forever_//.", "_forever_"},
        {"relative", "relative"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/games/..", std::nullopt},
        {"/games/\xFF"
         "x",
         "\xEF\xBF\xBDx"},
    };
    for (const auto& [folder, want] : cases) EXPECT_EQ(flavour_of(folder), want) << folder;
}

// Gives device_name a fake environment and a fixed host-name answer in place of the real machine.
ComputerNameSource names(std::map<std::string, std::string> env, std::optional<std::string> host = std::nullopt) {
    return {[env](const char* name) -> std::optional<std::string> {
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            [host] { return host; }};
}

TEST(DeviceName, StoredNameIsTakenAsIs) {
    const auto source = names({{"COMPUTERNAME", "DESKTOP"}});
    EXPECT_EQ(device_name(std::string(""), source), "");
    EXPECT_EQ(device_name(std::string("  my pc! "), source), "  my pc! ");
}

// Sources are asked in order: COMPUTERNAME, HOSTNAME, then the host answer, with My computer as
// the fallback. Characters other than ASCII letters, digits, blanks and - _ . ( ) are removed,
// then the text is cut to 40 and trimmed. A source left empty or blank gives My computer without
// asking the next source, but one that is not valid UTF-8 is skipped.
TEST(DeviceName, ComputerNameRules) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> host;
        std::string want;
    };
    const std::string fifty(50, 'a');
    const Case cases[] = {
        {{{"COMPUTERNAME",
           "DESKTOP-\xC3\x84"
           "1 B!2"}},
         std::nullopt,
         "DESKTOP-1 B2"},
        {{{"COMPUTERNAME", fifty}}, std::nullopt, std::string(40, 'a')},
        {{{"COMPUTERNAME", "???"}}, "host", "My computer"},
        {{{"COMPUTERNAME", "   "}}, "host", "My computer"},
        {{{"HOSTNAME", "workshop-pc"}}, "other", "workshop-pc"},
        {{}, std::nullopt, "My computer"},
        {{}, "debian-box", "debian-box"},
        // Not valid text: the next source is asked.
        {{{"COMPUTERNAME", "bad\xFF"}, {"HOSTNAME", "next"}}, std::nullopt, "next"},
        {{{"COMPUTERNAME", "bad\xFF"}}, "host.local", "host.local"},
        // Cut at 40 kept characters before trimming: the blanks at the cut are trimmed away.
        {{{"COMPUTERNAME", " " + std::string(38, 'b') + "  cc"}}, std::nullopt, std::string(38, 'b')},
        {{{"COMPUTERNAME", "  (lab) pc_1.x  "}}, std::nullopt, "(lab) pc_1.x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(device_name(std::nullopt, names(c.env, c.host)), c.want)
            << (c.env.empty() ? std::string("<no env>") : c.env.begin()->second);
    }
}

// build sets last_run to 1,700,000,000 and applies the test's change. It keeps the cell in the
// fixture so the test can reuse it afterwards.
class BuildStatus : public ::testing::Test {
protected:
    Status build(const std::function<void(AppState&)>& change = {}) {
        AppState state;
        state.last_run = 1'700'000'000;
        if (change) change(state);
        cell = std::make_unique<AppStateCell>(std::move(state));
        return build_status(app, *cell);
    }
    void add_saved(const std::string& account, std::string_view bytes, std::uint64_t modified) {
        test::write_saved_file(dir / "_forever_", account, bytes, modified);
    }

    test::TempDir dir;
    test::FakeApp app;
    std::unique_ptr<AppStateCell> cell;
};

TEST_F(BuildStatus, NoFolderDefaults) {
    const Status s = build();
    EXPECT_EQ(s.folder, std::nullopt);
    EXPECT_EQ(s.flavour, std::nullopt);
    EXPECT_EQ(s.addon_version, std::nullopt);
    EXPECT_TRUE(s.files.empty());
    EXPECT_EQ(s.schedule, "saved");
    EXPECT_EQ(s.next_check, std::nullopt);
    EXPECT_TRUE(s.hotkey);
    EXPECT_EQ(s.hotkey_keys, kDefaultHotkeyKeys);
    EXPECT_EQ(s.version, "0.3.0");
    EXPECT_FALSE(s.linked);
}

// Files come newest first: NEW (1,650,000,000) before OLD (1,600,000,000), and OLD's size is its 5
// bytes. next_check is last_run plus 5 minutes: 1,700,000,000 + 300 = 1,700,000,300. addon_version
// comes from the Version line of the .toc file.
TEST_F(BuildStatus, CopiesTheStateAndReadsTheFolder) {
    add_saved("OLD", "12345", 1'600'000'000);
    add_saved("NEW", "1", 1'650'000'000);
    test::write_file(dir / "_forever_/Interface/AddOns/QuilbyLedger/QuilbyLedger.toc",
                     "## Title: Ledger\n## Version: 2.4.1\n");
    const std::string folder = (dir / "_forever_").string();
    const Status s = build([&](AppState& st) {
        st.settings.folder = folder;
        st.settings.account_name = "Ann";
        st.settings.device = "";
        st.settings.schedule = "5";
        st.settings.last_sync = 99;
        st.settings.last_message = "done";
        st.settings.hotkey_keys = "Control+Alt+F5";
        st.upload_key = "qbk_x";
        st.linking = true;
        st.link_code = "CODE";
        st.error = "alert";
    });
    EXPECT_TRUE(s.linked);
    EXPECT_TRUE(s.linking);
    EXPECT_EQ(s.link_code, "CODE");
    EXPECT_EQ(s.account_name, "Ann");
    EXPECT_EQ(s.device, "");
    EXPECT_EQ(s.folder, folder);
    EXPECT_EQ(s.flavour, "_forever_");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].account, "NEW");
    EXPECT_EQ(s.files[1],
              (wow::SavedFile{"OLD", folder + "/WTF/Account/OLD/SavedVariables/QuilbyLedger.lua", 1'600'000'000, 5}));
    EXPECT_EQ(s.addon_version, "2.4.1");
    EXPECT_EQ(s.schedule, "5");
    EXPECT_EQ(s.next_check, 1'700'000'300u);
    EXPECT_EQ(s.hotkey_keys, "Control+Alt+F5");
    EXPECT_EQ(s.last_sync, 99u);
    EXPECT_EQ(s.last_message, "done");
    EXPECT_EQ(s.error, "alert");
}

// A folder ending in .. has no flavour, yet its files are still listed.
TEST_F(BuildStatus, FolderWithoutALastComponentIsStillRead) {
    add_saved("ACC", "x", 1'600'000'000);
    const Status s = build([&](AppState& st) { st.settings.folder = (dir / "_forever_/WTF/..").string(); });
    EXPECT_EQ(s.flavour, std::nullopt);
    EXPECT_EQ(s.files.size(), 1u);
}

TEST_F(BuildStatus, ScheduleOutsideTheFiveTexts) {
    const Status odd = build([](AppState& st) { st.settings.schedule = "15"; });
    EXPECT_EQ(odd.schedule, "saved");
    EXPECT_EQ(odd.next_check, std::nullopt);
    const Status paused = build([](AppState& st) {
        st.settings.schedule = "Saved";
        st.settings.paused = true;
    });
    EXPECT_EQ(paused.schedule, "manual");
    EXPECT_EQ(paused.next_check, std::nullopt);
}

// autostart is false when the app cannot answer. An enabled hotkey counts as taken unless the app
// has registered that exact combination.
TEST_F(BuildStatus, PlatformQuestions) {
    app.autostart = std::nullopt;  // the question fails
    EXPECT_FALSE(build().autostart);
    app.autostart = true;
    EXPECT_TRUE(build().autostart);

    // Hotkey on and not registered by us: taken. Registered: not taken.
    EXPECT_TRUE(build().hotkey_taken);
    ASSERT_TRUE(app.hotkey_register(effective_hotkey(Config{}.hotkey_keys)));
    EXPECT_FALSE(build().hotkey_taken);
    // The stored combination is the one asked about.
    EXPECT_TRUE(build([](AppState& st) { st.settings.hotkey_keys = "Control+Alt+F5"; }).hotkey_taken);

    // Off: never taken.
    ASSERT_TRUE(app.hotkey_unregister(effective_hotkey(Config{}.hotkey_keys)));
    const Status off = build([](AppState& st) { st.settings.hotkey = false; });
    EXPECT_FALSE(off.hotkey);
    EXPECT_FALSE(off.hotkey_taken);
    EXPECT_TRUE(build([](AppState& st) { st.settings.hotkey = true; }).hotkey);
}

// emit_status sends exactly one event, equal to the serialized record built from the same cell.
TEST_F(BuildStatus, EmitSendsTheFreshRecord) {
    const Status s = build([](AppState& st) { st.error = "e"; });
    emit_status(app, *cell);
    ASSERT_EQ(app.status_events().size(), 1u);
    EXPECT_EQ(app.status_events()[0], serialize_status(s));
    // The lock was given back: a second build does not wait.
    EXPECT_EQ(serialize_status(build_status(app, *cell)), serialize_status(s));
}

}  // namespace
}  // namespace quilby
