/*
 * Checks how the addon's files are found in a game folder: each account's saved-variables file
 * with its modification time and size, newest first; the version line of the addon's .toc; joining
 * path parts whose letter case on disk may differ; and reading a number after a marker. The
 * helpers build the expected saved-file path, set exact times with utimensat, and read the raw
 * directory order, so the stable-sort test can predict its result. Each test works in a TempDir
 * tree of its own.
 */
#include "wow/saved_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/temp_dir.h"
#include "support/time_limit.h"

namespace quilby::wow {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

fs::path saved_file(const fs::path& folder, std::string_view account) {
    return folder / "WTF" / "Account" / account / "SavedVariables" / "QuilbyLedger.lua";
}

// AT_SYMLINK_NOFOLLOW changes the times of a link itself, so a link's target has its time set
// directly.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Account folder names in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // Keeps readdir's own order and skips "." and "..", giving the order that ties in time must
    // keep.
    while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// A fingerprint is "modified:size"; join_path adds a '/' only when the base does not already end
// in '/' or '\'.
TEST(SavedFiles, FingerprintAndPaths) {
    EXPECT_EQ(fingerprint(SavedFile{"A", "p", 100, 7}), "100:7");
    EXPECT_EQ(fingerprint(SavedFile{"A", "p", 0, 0}), "0:0");
    EXPECT_EQ(join_path("/games/_forever_", "WTF"), "/games/_forever_/WTF");
    EXPECT_EQ(join_path("/games/_forever_/", "WTF"), "/games/_forever_/WTF");
    EXPECT_EQ(join_path("C:\\Games\\", "WTF"), "C:\\Games\\WTF");
    EXPECT_EQ(sync_app_file("/g/_forever_"), "/g/_forever_/Interface/AddOns/QuilbyLedger/SyncApp.lua");
    EXPECT_EQ(sync_app_file("/g/_forever_/"), "/g/_forever_/Interface/AddOns/QuilbyLedger/SyncApp.lua");
}

TEST(ListSavedFiles, MissingOrUnlistableFoldersGiveNothing) {
    TempDir dir;
    EXPECT_TRUE(list_saved_files((dir / "missing").string()).empty());
    EXPECT_TRUE(list_saved_files(dir.path().string()).empty());
    write_file(dir / "WTF" / "Account", "a file, not a folder");
    EXPECT_TRUE(list_saved_files(dir.path().string()).empty());
}

// The EMPTY account with no file and the plain file among the accounts are skipped. OLD's
// 999,999,999 ns still counts as second 1,700,000,000, and a trailing '/' on the folder adds no
// double separator to the paths.
TEST(ListSavedFiles, NewestFirstWithMetadata) {
    TempDir dir;
    const fs::path folder = dir / "_forever_";
    write_file(saved_file(folder, "OLD"), "1234567");
    write_file(saved_file(folder, "NEW"), "QuilbyLedgerDB = {}\n");
    fs::create_directories(folder / "WTF" / "Account" / "EMPTY" / "SavedVariables");
    write_file(folder / "WTF" / "Account" / "SavedVariables.lua", "a plain file among the accounts");
    set_mtime(saved_file(folder, "OLD"), 1'700'000'000, 999'999'999);
    set_mtime(saved_file(folder, "NEW"), 1'700'000'100);

    const auto files = list_saved_files(folder.string() + "/");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], (SavedFile{"NEW", saved_file(folder, "NEW").string(), 1'700'000'100, 20}));
    EXPECT_EQ(files[1], (SavedFile{"OLD", saved_file(folder, "OLD").string(), 1'700'000'000, 7}));
}

TEST(ListSavedFiles, EqualTimesKeepTheListingOrder) {
    TempDir dir;
    // Enough accounts that an unstable sort would reorder them.
    for (int i = 0; i < 40; ++i) {
        // 7919 is not a multiple of 97 and i stays below 97, so all 40 names differ (i = 1 gives
        // ACCOUNT62), and their order of creation is not their order by name.
        const std::string account = "ACCOUNT" + std::to_string(i * 7919 % 97);
        write_file(saved_file(dir.path(), account), account);
        set_mtime(saved_file(dir.path(), account), 5000);
    }
    write_file(saved_file(dir.path(), "LATEST"), "x");
    set_mtime(saved_file(dir.path(), "LATEST"), 6000);

    const auto files = list_saved_files(dir.path().string());
    std::vector<std::string> expected = {"LATEST"};
    // LATEST comes first by time, and the 40 equal times must keep the listing order.
    for (const std::string& name : listing_order(dir / "WTF" / "Account")) {
        if (name != "LATEST") expected.push_back(name);
    }
    std::vector<std::string> got;
    for (const SavedFile& f : files) got.push_back(f.account);
    EXPECT_EQ(got, expected);
}

// Times are cut to whole seconds, so 1.9999999 s gives 1; a file from any time before 1970, even
// half a second before, is left out.
TEST(ListSavedFiles, TimesAroundTheEpoch) {
    TempDir dir;
    struct Case {
        std::string account;
        std::int64_t seconds;
        long nanoseconds;
        std::optional<std::uint64_t> modified;
    };
    const Case cases[] = {
        {"EPOCH", 0, 0, 0},
        {"FRACTION", 1, 999'999'900, 1},
        {"BEFORE", -1, 0, std::nullopt},
        {"HALF_BEFORE", -1, 500'000'000, std::nullopt},  // 0.5 s before 1970
    };
    for (const Case& c : cases) {
        write_file(saved_file(dir.path(), c.account), "x");
        set_mtime(saved_file(dir.path(), c.account), c.seconds, c.nanoseconds);
    }
    const auto files = list_saved_files(dir.path().string());
    for (const Case& c : cases) {
        const auto it = std::ranges::find(files, c.account, &SavedFile::account);
        if (!c.modified) {
            EXPECT_EQ(it, files.end()) << c.account;
        } else if (it == files.end()) {
            ADD_FAILURE() << c.account << " missing";
        } else {
            EXPECT_EQ(it->modified, *c.modified) << c.account;
        }
    }
}

// A link to a file is followed, so its size (12) and time (4242) are the target's. A dangling link
// is left out, a linked account folder is listed under the link's name, and name bytes that are
// not valid UTF-8 become the replacement character in both account and path.
TEST(ListSavedFiles, FollowsLinksAndDecodesNamesLossily) {
    TempDir dir;
    write_file(dir / "elsewhere.lua", "twelve bytes");
    set_mtime(dir / "elsewhere.lua", 4242);
    fs::create_directories(saved_file(dir.path(), "LINKED").parent_path());
    fs::create_symlink(dir / "elsewhere.lua", saved_file(dir.path(), "LINKED"));
    fs::create_directories(saved_file(dir.path(), "DANGLING").parent_path());
    fs::create_symlink(dir / "nowhere.lua", saved_file(dir.path(), "DANGLING"));
    fs::create_directory_symlink(dir / "WTF" / "Account" / "LINKED", dir / "WTF" / "Account" / "ALIAS");
    write_file(saved_file(dir.path(), "Bad\xFFName"), "x");
    set_mtime(saved_file(dir.path(), "Bad\xFFName"), 100);

    auto files = list_saved_files(dir.path().string());
    // Sorted by account because ALIAS and LINKED share a time, so their order in the list is not
    // fixed.
    std::ranges::sort(files, {}, &SavedFile::account);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].account, "ALIAS");
    EXPECT_EQ(files[0].modified, 4242u);
    EXPECT_EQ(files[0].size, 12u);
    EXPECT_EQ(files[1].account, "Bad\xEF\xBF\xBDName");
    EXPECT_EQ(files[1].path, dir.path().string() + "/WTF/Account/Bad\xEF\xBF\xBDName/SavedVariables/QuilbyLedger.lua");
    EXPECT_EQ(files[2].account, "LINKED");
    EXPECT_EQ(files[2].size, 12u);
}

// Only a line that starts with exactly "## Version:" counts, case and spacing included, and the
// first one wins; blanks around the value, multibyte ones and CR included, are trimmed. A
// byte-order mark hides a match only on the first line. Bytes that are not valid UTF-8 anywhere in
// the file give nullopt.
TEST(InstalledAddonVersion, LineRules) {
    struct Case {
        std::string toc;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"## Title: QuilbyLedger\r\n## Version: 1.4.2\r\n", "1.4.2"},
        {"## Version: 2.0", "2.0"},
        {"## Version:\n", ""},
        {"## Version:", ""},
        {"## Version:\xE3\x80\x80 1.2 \xC2\xA0\r\n", "1.2"},
        {"## Version: 1.0 beta\n## Version: 9\n", "1.0 beta"},
        {"##Version: 1.0\n", std::nullopt},
        {"## version: 1.0\n", std::nullopt},
        {"  ## Version: 1.0\n", std::nullopt},
        {"\xEF\xBB\xBF## Version: 1.0\n", std::nullopt},
        {"\xEF\xBB\xBF## Title: Q\n## Version: 1.1\n", "1.1"},
        {"## Version: 1.0\n## Notes: caf\xE9\n", std::nullopt},  // invalid UTF-8 after the line
        {"## Title: \xC3\n## Version: 1.0\n", std::nullopt},
        {"## Title: x\r\r\n## Version: 3\n", "3"},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
    };
    TempDir dir;
    const fs::path toc = dir / "Interface" / "AddOns" / "QuilbyLedger" / "QuilbyLedger.toc";
    for (const Case& c : cases) {
        write_file(toc, c.toc);
        EXPECT_EQ(installed_addon_version(dir.path().string()), c.version) << c.toc;
    }
    fs::remove(toc);
    EXPECT_EQ(installed_addon_version(dir.path().string()), std::nullopt);
    fs::create_directory(toc);  // a folder where the file should be
    EXPECT_EQ(installed_addon_version(dir.path().string()), std::nullopt);
}

// Opening a pipe with no writer blocks, and /dev/zero never ends, so only a regular file may be
// read.
TEST(GameFolderFiles, OtherKindsThanRegularFilesCountAsMissing) {
    struct Kind {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const Kind kinds[] = {
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        const fs::path toc = dir / "Interface" / "AddOns" / "QuilbyLedger" / "QuilbyLedger.toc";
        fs::create_directories(toc.parent_path());
        kind.make(toc);
        fs::create_directories(saved_file(dir.path(), "ACC").parent_path());
        kind.make(saved_file(dir.path(), "ACC"));

        // Starts as "unset", so a nullopt afterwards shows that the call ran.
        std::optional<std::string> version = "unset";
        std::vector<SavedFile> files;
        test::run_or_fail([&] {
            version = installed_addon_version(dir.path().string());
            files = list_saved_files(dir.path().string());
        });
        EXPECT_EQ(version, std::nullopt);
        EXPECT_TRUE(files.empty());
    }
}

// An entry of the exact name wins, even a file. Otherwise the byte-wise smallest name that matches
// in any letter case wins, and with no match the name is joined as written.
TEST(FixedNames, ExactNameElseOneOfAnyLetterCaseElseAsWritten) {
    TempDir dir;
    const auto join = [&](std::string_view sub, std::string_view name) {
        return join_fixed_names((dir / sub).string(), {name});
    };
    fs::create_directories(dir / "exact/AddOns");
    fs::create_directories(dir / "exact/addons");
    EXPECT_EQ(join("exact", "AddOns"), (dir / "exact/AddOns").string());
    write_file(dir / "exact_file/AddOns", "an entry of the exact name, though no folder");
    fs::create_directories(dir / "exact_file/addons");
    EXPECT_EQ(join("exact_file", "AddOns"), (dir / "exact_file/AddOns").string());
    // Whatever order the folder lists them in, the byte-wise smallest of several matches.
    for (const char* name : {"addOns", "Addons", "ADDONS", "AddOns2"}) fs::create_directories(dir / "several" / name);
    // 'D' (0x44) sorts before 'd' (0x64) and 'A' before 'a', so ADDONS beats Addons and addOns;
    // AddOns2 does not match at all.
    EXPECT_EQ(join("several", "AddOns"), (dir / "several/ADDONS").string());
    fs::create_directories(dir / "none/Other");
    EXPECT_EQ(join("none", "AddOns"), (dir / "none/AddOns").string());
    EXPECT_EQ(join("missing", "AddOns"), (dir / "missing/AddOns").string());
}

// Every part of each path is matched in any letter case, and the results carry the names as they
// are on disk. When the last part is missing, only that part falls back to its written form.
TEST(FixedNames, TheAddonsFilesAreFoundWhateverTheirLetterCase) {
    TempDir dir;
    const fs::path addon = dir / "interface" / "Addons" / "quilbyledger";
    write_file(addon / "QUILBYLEDGER.TOC", "## Version: 2.1\n");
    write_file(addon / "syncapp.lua", "-- marker\n");
    const fs::path saved = dir / "wtf" / "ACCOUNT" / "Acc" / "savedVariables" / "quilbyledger.lua";
    write_file(saved, "QuilbyLedgerDB = {}\n");

    EXPECT_EQ(installed_addon_version(dir.path().string()), "2.1");
    EXPECT_EQ(sync_app_file(dir.path().string()), (addon / "syncapp.lua").string());
    const auto files = list_saved_files(dir.path().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].account, "Acc");
    EXPECT_EQ(files[0].path, saved.string());
    // A name that is nowhere is joined as written.
    fs::remove(addon / "syncapp.lua");
    EXPECT_EQ(sync_app_file(dir.path().string()), (addon / "SyncApp.lua").string());
}

// Only the first marker is looked at. Blanks after it, newlines and multibyte blanks included, are
// skipped, and the digits that follow are read up to the first non-digit, leading zeros included.
// A sign, no digits, or a value above 18446744073709551615 gives nullopt, even when a later marker
// would have one.
TEST(NumberAfter, ReadsTheRunAfterTheFirstMarker) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> number;
    };
    const Case cases[] = {
        {"seen = 42 }", 42},
        {"seen =42abc", 42},
        {"x seen =\n\t\xE3\x80\x80 0007, uploaded = 9", 7},
        {"seen = -5", std::nullopt},
        {"seen = +5", std::nullopt},
        {"seen = seen = 5", std::nullopt},
        {"seen = 5 seen = 6", 5},
        {"seen =", std::nullopt},
        {"nothing here 5", std::nullopt},
        {"Seen = 5", std::nullopt},
        {"seen = 18446744073709551615", UINT64_MAX},
        {"seen = 18446744073709551616", std::nullopt},
        {"seen = 100000000000000000000", std::nullopt},  // 21 digits
    };
    for (const Case& c : cases) EXPECT_EQ(number_after(c.text, "seen ="), c.number) << c.text;
    EXPECT_EQ(number_after("seen = 1, uploaded = 1700000000 }", "uploaded ="), 1'700'000'000u);
}

}  // namespace
}  // namespace quilby::wow
