// ctest: lock=keyring
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "hotkey/hotkey_rules.h"
#include "shell/setup.h"
#include "shell/tray_menu.h"
#include "site/key_store.h"
#include "support/fake_app.h"
#include "support/game_files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quilby {
namespace {

namespace fs = std::filesystem;

// The fixture places config, Wine prefix and site inside a temporary home and clears the keyring
// key before and after each test. start_worker is replaced by a counter, so tests see how often
// setup started the worker.
class Setup : public ::testing::Test {
protected:
    Setup() {
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("WINEPREFIX", (home / "prefix").c_str(), 1);
        setenv("QUILBY_SITE", "http://127.0.0.1:9", 1);
        // Any stored key is removed so each test starts unlinked. The result is ignored because
        // there may be no key.
        if (auto entry = site::upload_key_entry()) (void)entry->remove();
        options.start_worker = [this](AppHandle&, const Shared&) { ++workers; };
    }
    ~Setup() override {
        if (auto entry = site::upload_key_entry()) (void)entry->remove();
        unsetenv("WINEPREFIX");
        unsetenv("QUILBY_SITE");
    }

    // Where set_up_app keeps the settings under the config home.
    fs::path settings_file() const { return home / "config" / "app.quilby.sync" / "settings.json"; }
    // Builds a Wine layout in the prefix, with dosdevices/c: linking to drive_c.
    fs::path install_game() {
        const fs::path flavour =
            home / "prefix" / "drive_c" / "Program Files (x86)" / "World of Warcraft" / "_forever_";
        fs::create_directories(flavour / "WTF");
        fs::create_directories(home / "prefix" / "dosdevices");
        // create_symlink throws if the link already exists, so install_game can run only once per
        // test.
        fs::create_symlink("../drive_c", home / "prefix" / "dosdevices" / "c:");
        return flavour;
    }
    void store_settings(const Config& c) { test::write_file(settings_file(), settings_text(c)); }
    Shared run(std::vector<std::string> args = {"quilby-sync"}) {
        auto shared = set_up_app(app, args, options);
        EXPECT_TRUE(shared.has_value()) << (shared ? "" : shared.error());
        return *shared;
    }
    // True once setup has hidden the window.
    bool hidden() const { return !app.calls_of("hide").empty(); }

    test::TempDir home;
    test::FakeApp app;
    SetupOptions options;
    int workers = 0;
};

// On first start with the game in WINEPREFIX, the folder is found and stored, the window stays
// shown, and the worker starts once.
TEST_F(Setup, FirstStartFindsAndStoresTheForeverFolder) {
    const fs::path flavour = install_game();
    Shared shared = run();
    EXPECT_FALSE(hidden());
    EXPECT_EQ(workers, 1);
    Config expected;
    expected.folder = fs::weakly_canonical(flavour).string();
    const Config stored = load_settings(settings_file());
    ASSERT_TRUE(stored.folder.has_value());
    // Canonical forms are compared because the stored path may pass through the c: link.
    EXPECT_EQ(fs::weakly_canonical(*stored.folder), fs::weakly_canonical(flavour));
    Config others = stored;
    others.folder.reset();
    EXPECT_EQ(others, Config{});  // every other key null, false or empty
    EXPECT_EQ(shared.app_state->lock()->settings.folder, stored.folder);
}

// With no $WINEPREFIX and no ~/.wine, the game in a launcher's prefix is found and stored.
TEST_F(Setup, FirstStartFindsTheGameInALaunchersPrefix) {
    // Each place is a prefix folder relative to a temporary HOME.
    const char* places[] = {
        "Games/world-of-warcraft",                                                               // Lutris
        ".local/share/Steam/steamapps/compatdata/2243250/pfx",                                   // Proton
        ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/2243250/pfx",  // Flatpak
        ".var/app/com.valvesoftware.Steam/data/Steam/steamapps/compatdata/2243250/pfx",
        ".local/share/bottles/bottles/World-of-Warcraft",                          // Bottles
        ".var/app/com.usebottles.bottles/data/bottles/bottles/World-of-Warcraft",  // Flatpak
        ".local/share/wineprefixes/wow",                                           // winetricks
    };
    // WINEPREFIX is removed for every place, so only places relative to the home are searched.
    test::ScopedEnv no_prefix("WINEPREFIX", std::nullopt);
    for (const char* place : places) {
        SCOPED_TRACE(place);
        // A fresh HOME for each place means only that place holds a game.
        test::TempDir user;
        test::ScopedEnv user_home("HOME", user.path().string());
        test::ScopedEnv data_home("XDG_DATA_HOME", (user / ".local/share").string());
        // Removing the settings makes every place a first start.
        fs::remove(settings_file());
        const std::string game = test::make_prefix_with_game(user / place);

        // A fresh fake app for each place, so recorded calls do not mix.
        test::FakeApp fresh;
        auto shared = set_up_app(fresh, {"quilby-sync"}, options);
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(load_settings(settings_file()).folder, game);
        EXPECT_EQ(shared->app_state->lock()->settings.folder, game);
    }
}

// Saves cut short leave their temporary files behind; the next start removes them.
TEST_F(Setup, StartRemovesWhatCutShortSavesLeft) {
    const fs::path folder = settings_file().parent_path();
    // The leftover ending in .tmp is removed. The one with .bak after .tmp is kept.
    test::write_file(folder / "settings.json.Ab3dE9.tmp", settings_text(Config{}));
    test::write_file(folder / "settings.json.Ab3dE9.tmp.bak", "kept");
    run();
    EXPECT_FALSE(fs::exists(folder / "settings.json.Ab3dE9.tmp"));
    EXPECT_TRUE(fs::exists(folder / "settings.json.Ab3dE9.tmp.bak"));
}

// Without a game, nothing is written, the window is shown and no folder is set.
TEST_F(Setup, FirstStartWithoutTheGameWritesNothing) {
    Shared shared = run();
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_FALSE(hidden());
    EXPECT_FALSE(shared.app_state->lock()->settings.folder.has_value());
}

// --hidden with both a key and a folder hides the window, loads the key, starts the worker and
// creates one tray.
TEST_F(Setup, HiddenStartNeedsKeyAndFolder) {
    Config c;
    c.folder = "/stored";
    store_settings(c);
    ASSERT_TRUE(site::upload_key_entry()->write("qbk_abc"));
    Shared shared = run({"quilby-sync", "--hidden"});
    EXPECT_TRUE(hidden());
    EXPECT_EQ(shared.app_state->lock()->upload_key, "qbk_abc");
    EXPECT_EQ(workers, 1);
    EXPECT_EQ(app.calls_of("tray").size(), 1u);

    // Where no tray has shown the icon for a grace period, the hidden window shows.
    ASSERT_TRUE(app.tray.has_value() && app.tray->on_no_tray);
    app.clear();
    // Simulates the tray not showing the icon within the grace period.
    app.tray->on_no_tray();
    EXPECT_EQ(app.calls_of("show").size(), 1u);
    EXPECT_EQ(app.calls_of("focus").size(), 1u);
}

// --hidden without a key leaves the window shown, and the folder is searched and found.
TEST_F(Setup, HiddenWithoutKeyShowsTheWindowAndSearches) {
    const fs::path flavour = install_game();
    Shared shared = run({"quilby-sync", "--hidden"});
    EXPECT_FALSE(hidden());
    EXPECT_TRUE(shared.app_state->lock()->settings.folder.has_value());
    // Shown already: a grace period without a tray leaves it where it is.
    ASSERT_TRUE(app.tray.has_value() && app.tray->on_no_tray);
    app.clear();
    app.tray->on_no_tray();
    // The window is already shown, so no call is made.
    EXPECT_TRUE(app.calls().empty());
}

// A key without a folder also keeps the window shown, and the folder is searched.
TEST_F(Setup, HiddenWithKeyButNoFolderSearches) {
    ASSERT_TRUE(site::upload_key_entry()->write("qbk_abc"));
    install_game();
    Shared shared = run({"quilby-sync", "--hidden"});
    EXPECT_FALSE(hidden());
    EXPECT_TRUE(shared.app_state->lock()->settings.folder.has_value());
}

TEST_F(Setup, KeysWithoutThePrefixAreIgnoredButKept) {
    // Keys not starting with "qbk_" are left out of the state but stay in the keyring.
    for (const char* stored : {"qbk", "QBK_abc", "xbk_abc"}) {
        ASSERT_TRUE(site::upload_key_entry()->write(stored));
        Shared shared = run();
        EXPECT_FALSE(shared.app_state->lock()->upload_key.has_value()) << stored;
        EXPECT_EQ(site::upload_key_entry()->read().value_or(""), stored);
    }
    EXPECT_TRUE(has_hidden_argument({"--hidden"}));
    // has_hidden_argument is false when the list holds only near misses.
    EXPECT_FALSE(has_hidden_argument({"--Hidden", "-hidden", "--hidden=1"}));
}

// The default shortcut is registered when nothing is stored. A stored hotkey = false registers
// nothing.
TEST_F(Setup, HotkeyRegisteredUnlessSwitchedOff) {
    run();
    EXPECT_EQ(app.registered(),
              std::set<std::string>{test::FakeApp::shortcut_text(effective_hotkey(Config{}.hotkey_keys))});

    // A second fake app, so its calls are separate from the first run.
    test::FakeApp other;
    Config c;
    c.hotkey = false;
    c.folder = "/stored";
    store_settings(c);
    ASSERT_TRUE(set_up_app(other, {"quilby-sync"}, options).has_value());
    EXPECT_TRUE(other.calls_of("register").empty());
}

// A shortcut held elsewhere leaves nothing registered, yet setup succeeds and the worker starts.
TEST_F(Setup, HotkeyHeldElsewhereDoesNotStopSetup) {
    app.taken_by_others.insert(test::FakeApp::shortcut_text(effective_hotkey(Config{}.hotkey_keys)));
    run();
    EXPECT_TRUE(app.registered().empty());
    EXPECT_EQ(workers, 1);
}

// With neither XDG_CONFIG_HOME nor HOME set, setup fails before starting the worker.
TEST_F(Setup, NoSettingsFolderIsAnError) {
    unsetenv("XDG_CONFIG_HOME");
    const std::string home_before = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("HOME");
    auto result = set_up_app(app, {"quilby-sync"}, options);
    // HOME is restored before the checks run.
    setenv("HOME", home_before.c_str(), 1);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(workers, 0);
}

TEST(TrayMenu, EntriesInOrder) {
    std::vector<std::string> rows;
    for (const TrayMenuItem& item : tray_menu_items())
        rows.push_back(item.separator ? "-" : item.id + "=" + item.label);
    EXPECT_EQ(rows, (std::vector<std::string>{"open=Open quilby Sync", "sync=Sync now", "-", "search=Search quilby",
                                              "page:/market=My market", "page:/deals=Deals",
                                              "page:/movers=Price movers", "-", "page:/ledger=My ledger",
                                              "page:/ledger/auctions=My auctions", "page:/watchlist=My watchlist",
                                              "page:/alerts=Price alerts", "-", "quit=Quit"}));
}

// open focuses the window, and search creates the search window. Page ids open their page, except
// refused ones. Unknown ids are ignored, quit exits with 0, and a left click shows the window.
TEST(TrayMenu, EachEntryDoesItsThing) {
    setenv("QUILBY_SITE", "http://127.0.0.1:9", 1);
    test::FakeApp app;
    Shared shared = Shared::make(AppState{});
    TraySetup setup = tray_setup(app, shared);
    EXPECT_EQ(setup.tooltip, "quilby Sync");
    setup.on_menu("open");
    EXPECT_EQ(app.calls_of("focus").size(), 1u);
    setup.on_menu("search");
    EXPECT_EQ(app.calls_of("create").size(), 1u);
    setup.on_menu("page:/ledger/auctions");
    // "/search", an empty page and an unknown id open nothing.
    setup.on_menu("page:/search");
    setup.on_menu("page:");
    setup.on_menu("nonsense");
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"http://127.0.0.1:9/ledger/auctions"});
    EXPECT_EQ(app.calls_of("open").at(0).b, "no wait");  // on the event loop
    EXPECT_FALSE(app.exit_code().has_value());
    setup.on_menu("quit");
    EXPECT_EQ(app.exit_code(), 0);
    app.clear();
    setup.on_left_click();
    EXPECT_EQ(app.calls_of("show").size(), 1u);
    unsetenv("QUILBY_SITE");
}

// A key-up does nothing. The first press creates the search window, and a later press emits an
// event to it instead.
TEST(SearchHotkey, KeyDownOpensKeyUpDoesNothing) {
    test::FakeApp app;
    on_search_hotkey(app, Shortcut{}, false);
    EXPECT_TRUE(app.calls().empty());
    on_search_hotkey(app, Shortcut{}, true);
    EXPECT_EQ(app.calls_of("create").size(), 1u);
    on_search_hotkey(app, Shortcut{}, true);
    EXPECT_EQ(app.calls_of("emit").size(), 1u);  // search-shown on the second press
}

}  // namespace
}  // namespace quilby
