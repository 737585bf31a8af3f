#include "wow/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/game_files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/time_limit.h"

namespace quilby::wow {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Flavour {
    bool wtf = true;
    bool interface = false;
    bool saved_file = false;
    std::optional<std::string> version = std::nullopt;
};

// A flavour folder with the data folders, saved file and addon that the test asks for.
std::string make_flavour(const fs::path& path, const Flavour& f = {}) {
    fs::create_directories(path);
    if (f.wtf) fs::create_directories(path / "WTF");
    if (f.interface) fs::create_directories(path / "Interface");
    if (f.saved_file)
        test::write_file(path / "WTF/Account/ACC/SavedVariables/QuilbyLedger.lua", "QuilbyLedgerDB = {}\n");
    if (f.version) {
        test::write_file(path / "Interface/AddOns/QuilbyLedger/QuilbyLedger.toc", "## Version: " + *f.version + "\n");
    }
    return path.string();
}

std::vector<std::string> paths(const std::vector<GameFolder>& folders) {
    std::vector<std::string> out;
    for (const GameFolder& f : folders) out.push_back(f.path);
    return out;
}

TEST(GameFoldersIn, PickAtOrInsideTheFlavourFolderGivesItAlone) {
    test::TempDir tmp;
    const std::string flavour =
        make_flavour(tmp / "World of Warcraft/_forever_", {.saved_file = true, .version = "1.4.2"});
    fs::create_directories(tmp / "World of Warcraft/_forever_/Interface/AddOns/QuilbyLedger/Libs/Deep");
    make_flavour(tmp / "World of Warcraft/_classic_");

    const auto found = game_folders_in(flavour);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, flavour);
    EXPECT_EQ(found[0].flavour, "_forever_");
    ASSERT_EQ(found[0].files.size(), 1u);
    EXPECT_EQ(found[0].files[0].account, "ACC");
    EXPECT_EQ(found[0].addon_version, "1.4.2");

    // Up to four levels down the walk finds it, and the path keeps the pick's own text.
    EXPECT_THAT(paths(game_folders_in(flavour + "/")), ElementsAre(flavour + "/"));
    for (const std::string below :
         {"/WTF", "/Interface/AddOns/QuilbyLedger", "/Interface//AddOns/QuilbyLedger/Libs/"}) {
        SCOPED_TRACE(below);
        EXPECT_THAT(paths(game_folders_in(flavour + below)), ElementsAre(flavour));
    }
    // Five levels down the walk gives up and only the pick's own subfolders count.
    const std::string deep = flavour + "/Interface/AddOns/QuilbyLedger/Libs/Deep";
    EXPECT_THAT(game_folders_in(deep), IsEmpty());
    const std::string inner = make_flavour(deep + "/_inner_");
    EXPECT_THAT(paths(game_folders_in(deep)), ElementsAre(inner));
}

TEST(GameFoldersIn, WalkPassesOverAQualifyingNameWithoutDataFolders) {
    test::TempDir tmp;
    const std::string flavour = make_flavour(tmp / "_forever_");
    fs::create_directories(tmp / "_forever_/Forever");
    EXPECT_THAT(paths(game_folders_in(flavour + "/Forever")), ElementsAre(flavour));
}

TEST(GameFoldersIn, ScansTheInstallFolderInTheFolderOrder) {
    test::TempDir tmp;
    const fs::path install = tmp / "World of Warcraft";
    const std::string forever = make_flavour(install / "_forever_", {.saved_file = true});
    const std::string named = make_flavour(install / "Forever", {.wtf = false, .interface = true});
    const std::string ptr = make_flavour(install / "_ptr_", {.saved_file = true});
    const std::string classic = make_flavour(install / "_classic_", {.version = ""});
    const std::string linked = make_flavour(tmp / "elsewhere");
    fs::create_directory_symlink(linked, install / "_linked_");
    make_flavour(install / "_beta_", {.wtf = false});  // no data folder
    make_flavour(install / "other");                   // name does not qualify
    test::write_file(install / "_file_", "not a folder");

    const std::string root = install.string();
    EXPECT_THAT(paths(game_folders_in(root)), ElementsAre(forever, named, ptr, classic, root + "/_linked_"));
    // A root that already ends in a separator gets none added.
    EXPECT_EQ(game_folders_in(root + "/")[0].path, forever);
}

// A flavour folder's name that is no UTF-8 text: shown with a replacement, found at the name
// it has on disk.
TEST(GameFoldersIn, PathsInTheBytesOnDisk) {
    test::TempDir tmp;
    const std::string flavour = make_flavour(tmp / "wow/_f\xfcr_", {.saved_file = true});
    const auto found = game_folders_in((tmp / "wow").string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, flavour);
    EXPECT_EQ(found[0].flavour, "_f\uFFFDr_");
    EXPECT_EQ(found[0].files.size(), 1u);
    EXPECT_FALSE(path_can_be_kept(found[0].path));
}

TEST(GameFoldersIn, DataFoldersOfAnyLetterCase) {
    test::TempDir tmp;
    fs::create_directories(tmp / "wow/_forever_/wtf");
    fs::create_directories(tmp / "wow/_classic_/INTERFACE");
    EXPECT_TRUE(has_game_data_folder((tmp / "wow/_forever_").string()));
    EXPECT_TRUE(has_game_data_folder((tmp / "wow/_classic_").string()));
    EXPECT_THAT(paths(game_folders_in((tmp / "wow").string())),
                ElementsAre((tmp / "wow/_forever_").string(), (tmp / "wow/_classic_").string()));
}

TEST(GameFoldersIn, NothingFound) {
    test::TempDir tmp;
    fs::create_directories(tmp / "Desktop/notes");
    EXPECT_THAT(game_folders_in((tmp / "Desktop").string()), IsEmpty());
    EXPECT_THAT(game_folders_in((tmp / "missing").string()), IsEmpty());
    EXPECT_THAT(game_folders_in(""), IsEmpty());
}

TEST(FolderNames, FolderNameText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/games/_forever_", "_forever_"},
        {"/games/_forever_/", "_forever_"},
        {"/games/x/.", "x"},
        {"relative", "relative"},
        {"/", ""},
        {"/games/..", ""},
        {"", ""},
        {"/a/\xff"
         "b",
         "\uFFFD"
         "b"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(folder_name_text(path), name) << path;
}

TEST(FolderNames, IsForeverName) {
    for (std::string_view yes : {"_forever_", "Forever", "WoW FOREVER", "ÜberForEver2", "foreverforever"}) {
        EXPECT_TRUE(is_forever_name(yes)) << yes;
    }
    for (std::string_view no : {"_classic_", "", "fore ver", "_retail_", "forevr"}) {
        EXPECT_FALSE(is_forever_name(no)) << no;
    }
}

TEST(FolderNames, FirstForeverFolder) {
    const auto folder = [](std::string path, std::string flavour) {
        return GameFolder{.path = std::move(path), .flavour = std::move(flavour), .files = {}, .addon_version = {}};
    };
    const auto first =
        first_forever_folder({folder("/a", "_classic_"), folder("/b", "Forever"), folder("/c", "_forever_")});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/b");
    EXPECT_FALSE(first_forever_folder({folder("/a", "_classic_"), folder("/d", "_ptr_")}));
    EXPECT_FALSE(first_forever_folder({}));
}

// A Wine prefix as Wine lays it out: registry files and dosdevices links to drive folders.
class Prefix {
public:
    explicit Prefix(fs::path root) : root_(std::move(root)) { fs::create_directories(root_ / "dosdevices"); }
    const fs::path& root() const { return root_; }
    // Links <letter>: to ../drive_<letter> and returns the drive folder.
    fs::path drive(char letter) {
        const fs::path folder = root_ / (std::string("drive_") + letter);
        fs::create_directories(folder);
        fs::create_directory_symlink(std::string("../drive_") + letter,
                                     root_ / "dosdevices" / (std::string{letter} + ":"));
        return folder;
    }
    std::string local(std::string_view rest) const { return (root_ / "dosdevices").string() + "/" + std::string(rest); }
    void system_reg(std::string_view keys) const { write("system.reg", ";; All keys relative to \\\\Machine", keys); }
    void user_reg(std::string_view keys) const {
        write("user.reg", ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000", keys);
    }

private:
    void write(const char* name, std::string_view comment, std::string_view keys) const {
        test::write_file(root_ / name, "WINE REGISTRY Version 2\n" + std::string(comment) + "\n\n#arch=win64\n\n" +
                                           std::string(keys));
    }
    fs::path root_;
};

// The search looks at the user's home: each test has one of its own, with no Wine prefix in
// it until the test makes one.
class FindGameFolders : public ::testing::Test {
protected:
    test::TempDir home_dir;
    ScopedEnv home{"HOME", home_dir.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv wine_prefix{"WINEPREFIX", std::nullopt};
};

TEST_F(FindGameFolders, RegistryAndDrivesOfThePrefix) {
    test::TempDir tmp;
    Prefix prefix(tmp / "prefix");
    ScopedEnv env("WINEPREFIX", prefix.root().string());
    const fs::path c = prefix.drive('c');
    const fs::path d = prefix.drive('d');
    const fs::path e = prefix.drive('e');
    // Reached through the registry and again as a usual folder of drive C.
    make_flavour(c / "Program Files (x86)/World of Warcraft/_forever_", {.saved_file = true, .version = "1.0"});
    // The registry names it in other letter cases, which the game finds through Wine.
    make_flavour(d / "Games/WoW/_classic_", {.version = "1.0"});
    // A usual folder in other letter cases. Ties with the first folder: discovery order
    // (registry before drives) decides.
    make_flavour(e / "games/WORLD OF WARCRAFT/_forever_", {.saved_file = true, .version = "0.9"});

    prefix.system_reg(R"([Software\\Wow6432Node\\Blizzard Entertainment\\World of Warcraft] 1797240156
#time=1dd8baca806c90c
"InstallPath"="C:\\Program Files (x86)\\World of Warcraft\\"

[Software\\Blizzard Entertainment\\World of Warcraft] 1797240156
#time=1dd8baca8285bbc
"InstallPath"=str(2):"%ProgramFiles%\\World of Warcraft"
)");
    prefix.user_reg(R"([Software\\Blizzard Entertainment\\World of Warcraft] 1797240156
"InstallPath"="D:\\GAMES\\wow\\"
)");

    const auto found = find_game_folders();
    EXPECT_THAT(paths(found), ElementsAre(prefix.local("c:/Program Files (x86)/World of Warcraft/_forever_"),
                                          prefix.local("e:/games/WORLD OF WARCRAFT/_forever_"),
                                          prefix.local("d:/Games/WoW/_classic_")));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].addon_version, "1.0");
    EXPECT_EQ(found[1].addon_version, "0.9");
    EXPECT_EQ(found[2].flavour, "_classic_");
    EXPECT_EQ(find_game_job(), found);
}

TEST_F(FindGameFolders, MultiStringAndHexValues) {
    test::TempDir tmp;
    Prefix prefix(tmp / "prefix");
    ScopedEnv env("WINEPREFIX", prefix.root().string());
    const fs::path g = prefix.drive('g');
    make_flavour(g / "WoW/_forever_");
    make_flavour(g / "Other/_forever_");
    // One string with its terminator: usable. "G:\WoW\" as UTF-16 bytes.
    prefix.system_reg(R"([Software\\Wow6432Node\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"=hex(7):47,00,3a,00,5c,00,57,00,6f,00,57,00,5c,00,00,00,\
  00,00

[Software\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"=hex(2):47,00,3a,00,5c,00,4f,00,74,00,68,00,65,00,72,00,00,00
)");
    // Two strings name no folder.
    prefix.user_reg(R"([Software\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"=str(7):"G:\\WoW\0G:\\Other\0"
)");
    EXPECT_THAT(paths(find_game_folders()),
                ElementsAre(prefix.local("g:/WoW/_forever_"), prefix.local("g:/Other/_forever_")));
}

TEST_F(FindGameFolders, NeighbourRepeatsCompareByComponents) {
    test::TempDir tmp;
    Prefix prefix(tmp / "prefix");
    ScopedEnv env("WINEPREFIX", prefix.root().string());
    make_flavour(prefix.drive('c') / "WoW/_forever_");
    // Candidates: c:/WoW/_forever_, c:/WoW, c:/WoW/., c:/WoW. The last two repeat their
    // neighbours; scanning c:/WoW/. would list the folder again under another text.
    prefix.system_reg(R"([Software\\Wow6432Node\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"="C:\\WoW\\_forever_"

[Software\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"="C:\\WoW\\."
)");
    EXPECT_THAT(paths(find_game_folders()), ElementsAre(prefix.local("c:/WoW/_forever_")));
}

TEST_F(FindGameFolders, TheWalkStopsAtADriveFolder) {
    test::TempDir tmp;
    // A prefix kept inside a folder that looks like a flavour folder: C:\ has no parent, so
    // nothing above the drive's folder is the game's.
    make_flavour(tmp / "_forever_");
    Prefix prefix(tmp / "_forever_/prefix");
    ScopedEnv env("WINEPREFIX", prefix.root().string());
    make_flavour(prefix.drive('c') / "World of Warcraft/_classic_");
    EXPECT_THAT(paths(find_game_folders()), ElementsAre(prefix.local("c:/World of Warcraft/_classic_")));
    EXPECT_THAT(game_folders_in(prefix.local("c:")), IsEmpty());
    EXPECT_THAT(game_folders_in(prefix.local("c:/")), IsEmpty());
}

TEST_F(FindGameFolders, NothingUsable) {
    test::TempDir tmp;
    {
        // A missing prefix folder: not even the drive folders are looked at.
        ScopedEnv env("WINEPREFIX", (tmp / "missing").string());
        EXPECT_THAT(find_game_folders(), IsEmpty());
    }
    Prefix prefix(tmp / "prefix");
    ScopedEnv env("WINEPREFIX", prefix.root().string());
    const fs::path c = prefix.drive('c');
    // A folder that only an expanded or a number value could name.
    make_flavour(c / "Program Files/Blizzard/_forever_");
    prefix.system_reg(R"([Software\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"=str(2):"%ProgramFiles%\\Blizzard"
)");
    prefix.user_reg(R"([Software\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"=dword:00000005
)");
    EXPECT_THAT(find_game_folders(), IsEmpty());
}

// A pipe or a folder in a registry file's place, or a registry file larger than any Wine
// writes, counts as a missing file: the search neither waits for a writer nor ends the program,
// and still finds the game in a usual folder.
TEST_F(FindGameFolders, RegistryFilesThatCannotBeReadCountAsMissing) {
    struct Case {
        const char* what;
        std::function<void(const Prefix&)> make;
    };
    // Names a folder that only the registry leads to, then a hole up to size bytes.
    const auto naming_a_folder = [](const Prefix& prefix, std::uintmax_t size) {
        prefix.system_reg(R"([Software\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"="D:\\Elsewhere\\_forever_"
)");
        fs::resize_file(prefix.root() / "system.reg", size);
    };
    const Case cases[] = {
        {"a pipe and a folder",
         [](const Prefix& prefix) {
             ASSERT_EQ(::mkfifo((prefix.root() / "system.reg").c_str(), 0600), 0);
             fs::create_directories(prefix.root() / "user.reg");
         }},
        {"one byte over the bound",
         [&](const Prefix& prefix) { naming_a_folder(prefix, (std::uintmax_t{512} << 20) + 1); }},
        {"a sparse file of 64 GiB", [&](const Prefix& prefix) { naming_a_folder(prefix, std::uintmax_t{64} << 30); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        Prefix prefix(tmp / "prefix");
        ScopedEnv env("WINEPREFIX", prefix.root().string());
        make_flavour(prefix.drive('c') / "Games/World of Warcraft/_forever_");
        make_flavour(prefix.drive('d') / "Elsewhere/_forever_");
        c.make(prefix);
        test::run_or_fail([&] {
            EXPECT_THAT(paths(find_game_folders()), ElementsAre(prefix.local("c:/Games/World of Warcraft/_forever_")));
        });
    }
    // Under the bound the same file is read.
    test::TempDir tmp;
    Prefix prefix(tmp / "prefix");
    ScopedEnv env("WINEPREFIX", prefix.root().string());
    make_flavour(prefix.drive('d') / "Elsewhere/_forever_");
    naming_a_folder(prefix, 1 << 20);
    EXPECT_THAT(paths(find_game_folders()), ElementsAre(prefix.local("d:/Elsewhere/_forever_")));
}

// Each Wine prefix of the user is searched, in the order of the launchers that keep them.
TEST_F(FindGameFolders, PrefixesOfEveryLauncher) {
    struct Layout {
        const char* what;
        std::vector<std::string> games;                               // prefixes with the game, below the home folder
        std::vector<std::string> no_games = {};                       // prefixes without it
        std::vector<std::pair<std::string, std::string>> links = {};  // link, its target
        std::optional<std::string> wineprefix = std::nullopt;
        bool wineprefix_as_typed = false;  // not made absolute: the search runs in the home folder
        std::optional<std::string> data_home = std::nullopt;
        std::vector<std::string> found;  // the prefixes whose game is found, in order
    };
    const std::string native_steam = ".local/share/Steam/steamapps/compatdata/";
    const std::string flatpak_steam = ".var/app/com.valvesoftware.Steam/";
    const std::string flatpak_bottles = ".var/app/com.usebottles.bottles/data/bottles/bottles/";
    const Layout layouts[] = {
        {.what = "$WINEPREFIX first, then ~/.wine",
         .games = {".wine", "elsewhere/prefix"},
         .wineprefix = "elsewhere/prefix",
         .found = {"elsewhere/prefix", ".wine"}},
        {.what = "a relative $WINEPREFIX, even one that names a prefix from here, is passed over",
         .games = {".wine", "wow"},
         .wineprefix = "wow",
         .wineprefix_as_typed = true,
         .found = {".wine"}},
        {.what = "$WINEPREFIX set empty, and a link to ~/.wine",
         .games = {".wine"},
         .links = {{"Games/wine", "../.wine"}},
         .wineprefix = "",
         .found = {".wine"}},
        {.what = "$WINEPREFIX that is ~/.wine through a link: searched once",
         .games = {".wine"},
         .links = {{"wine-link", ".wine"}},
         .wineprefix = "wine-link",
         .found = {"wine-link"}},
        {.what = "Lutris, beside folders that are no prefix",
         .games = {"Games/world-of-warcraft"},
         .no_games = {"Games/another-game"},
         .found = {"Games/world-of-warcraft"}},
        {.what = "Proton of native Steam, in byte order of the folders",
         .games = {native_steam + "9/pfx", native_steam + "10/pfx"},
         .no_games = {native_steam + "11/pfx"},
         .found = {native_steam + "10/pfx", native_steam + "9/pfx"}},
        {.what = "~/.steam/steam linked to the native Steam folder: each prefix once",
         .games = {native_steam + "5/pfx"},
         .links = {{".steam/steam", "../.local/share/Steam"}},
         .found = {".steam/steam/steamapps/compatdata/5/pfx"}},
        {.what = "~/.steam/steam as a folder of its own",
         .games = {".steam/steam/steamapps/compatdata/5/pfx", native_steam + "5/pfx"},
         .found = {".steam/steam/steamapps/compatdata/5/pfx", native_steam + "5/pfx"}},
        {.what = "Proton of Flatpak Steam, both of its folders",
         .games = {flatpak_steam + "data/Steam/steamapps/compatdata/7/pfx",
                   flatpak_steam + ".local/share/Steam/steamapps/compatdata/8/pfx"},
         .found = {flatpak_steam + ".local/share/Steam/steamapps/compatdata/8/pfx",
                   flatpak_steam + "data/Steam/steamapps/compatdata/7/pfx"}},
        {.what = "Bottles, native and Flatpak",
         .games = {flatpak_bottles + "WoW", ".local/share/bottles/bottles/WoW"},
         .no_games = {".local/share/bottles/bottles/Other"},
         .found = {".local/share/bottles/bottles/WoW", flatpak_bottles + "WoW"}},
        {.what = "a prefix whose path is no UTF-8 text is passed over for the next",
         .games = {".local/share/wineprefixes/Spiele-f\xfcr-WoW", ".local/share/wineprefixes/wow"},
         .found = {".local/share/wineprefixes/wow"}},
        {.what = "winetricks, a hidden folder left out",
         .games = {".local/share/wineprefixes/wow", ".local/share/wineprefixes/.hidden"},
         .found = {".local/share/wineprefixes/wow"}},
        {.what = "$XDG_DATA_HOME in place of ~/.local/share",
         .games = {"data/wineprefixes/wow", ".local/share/wineprefixes/old", "data/Steam/steamapps/compatdata/1/pfx",
                   "data/bottles/bottles/b"},
         .data_home = "data",
         .found = {"data/Steam/steamapps/compatdata/1/pfx", "data/bottles/bottles/b", "data/wineprefixes/wow"}},
        {.what = "Heroic, then PlayOnLinux",
         .games = {".PlayOnLinux/wineprefix/WoW", "Games/Heroic/Prefixes/default/WoW", "Games/Heroic/Prefixes/wow"},
         .found = {"Games/Heroic/Prefixes/wow", "Games/Heroic/Prefixes/default/WoW", ".PlayOnLinux/wineprefix/WoW"}},
        {.what = "every launcher at once, in launcher order",
         .games = {".PlayOnLinux/wineprefix/a", "Games/Heroic/Prefixes/b", ".local/share/wineprefixes/c",
                   flatpak_bottles + "d", ".local/share/bottles/bottles/e",
                   flatpak_steam + "data/Steam/steamapps/compatdata/f/pfx", native_steam + "g/pfx", "Games/h", ".wine",
                   "i"},
         .wineprefix = "i",
         .found = {"i", ".wine", "Games/h", native_steam + "g/pfx",
                   flatpak_steam + "data/Steam/steamapps/compatdata/f/pfx", ".local/share/bottles/bottles/e",
                   flatpak_bottles + "d", ".local/share/wineprefixes/c", "Games/Heroic/Prefixes/b",
                   ".PlayOnLinux/wineprefix/a"}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        test::TempDir user;
        const auto at = [&](const std::string& relative) { return (user / relative).string(); };
        ScopedEnv user_home("HOME", user.path().string());
        ScopedEnv user_prefix("WINEPREFIX", layout.wineprefix.transform([&](const std::string& p) {
            return p.empty() || layout.wineprefix_as_typed ? p : at(p);
        }));
        ScopedEnv user_data("XDG_DATA_HOME", layout.data_home.transform(at));
        for (const std::string& prefix : layout.games) test::make_prefix_with_game(user / prefix);
        for (const std::string& prefix : layout.no_games) {
            test::make_prefix_with_game(user / prefix);
            fs::remove_all(user / prefix / "drive_c/World of Warcraft");
        }
        // A folder with the game installed but neither registry nor drives is no prefix.
        make_flavour(user / "Games/not-a-prefix/drive_c/World of Warcraft/_forever_");
        for (const auto& [link, target] : layout.links) {
            fs::create_directories((user / link).parent_path());
            fs::create_directory_symlink(target, user / link);
        }
        std::vector<std::string> expected;
        for (const std::string& prefix : layout.found) {
            expected.push_back(at(prefix + "/dosdevices/c:/World of Warcraft/_forever_"));
        }
        const fs::path started_in = fs::current_path();
        fs::current_path(user.path());
        EXPECT_EQ(paths(find_game_folders()), expected);
        fs::current_path(started_in);
    }
}

// A pipe, a file or a broken link where a launcher keeps its prefixes holds nothing up: the
// search goes on with the next place.
TEST_F(FindGameFolders, PlacesThatCannotBeReadAreSkipped) {
    const fs::path home = home_dir.path();
    const std::string game = test::make_prefix_with_game(home / ".local/share/wineprefixes/wow");
    fs::create_directories(home / "Games");
    ASSERT_EQ(::mkfifo((home / "Games/pipe").c_str(), 0600), 0);
    test::write_file(home / "Games/notes.txt", "not a prefix");
    fs::create_directories(home / ".steam");
    fs::create_directory_symlink("missing", home / ".steam/steam");
    test::write_file(home / ".local/share/bottles/bottles", "a file where the folder should be");
    test::run_or_fail([&] { EXPECT_THAT(paths(find_game_folders()), ElementsAre(game)); });
}

}  // namespace
}  // namespace quilby::wow
