#include "sync/settings.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

#include "core/clock.h"
#include "support/game_files.h"
#include "support/temp_dir.h"
#include "support/time_limit.h"

namespace quilby {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using namespace std::string_literals;

TEST(LoadSettings, UnusableFilesGiveDefaults) {
    const std::string cases[] = {
        "",
        "  \n\t ",
        "null",
        "42",
        "\xEF\xBB\xBF{\"folder\":\"C:\\\\x\"}",
        "{\"folder\":\"x\"} trailing",
        "{\"folder\":\"x\"}\0\0junk"s,  // text after a NUL byte
        "{\"folder\":\"x\",\"last_sync\":-0}",
        "{\"folder\":\"x\",\"paused\":null}",
        "{\"folder\":\"x\",\"uploaded\":null}",
        "{\"folder\":\"x\",\"last_sync\":-1}",
        "{\"folder\":\"x\",\"last_sync\":1.5}",
        "{\"folder\":\"x\",\"hotkey\":\"yes\"}",
        "{\"folder\":\"x\",\"folder\":\"y\"}",
        "{\"folder\":\"x\",\"uploaded\":{\"a\":1}}",
        "{\"folder\":\"\xFF\"}",
        "[null,null,null,false,null,{},null]",                      // seven values
        "[null,null,null,false,null,{},null,null,null,null,null]",  // eleven values
    };
    TempDir dir;
    for (const std::string& text : cases) {
        write_file(dir / "settings.json", text);
        EXPECT_EQ(load_settings(dir / "settings.json"), Config{}) << "text: " << text;
    }
    EXPECT_EQ(load_settings(dir / "missing.json"), Config{});
}

// {"folder":"x"} followed by blanks up to size bytes.
void write_padded(const std::filesystem::path& path, std::size_t size) {
    std::string text = R"({"folder":"x"})";
    text.resize(size, ' ');
    write_file(path, text);
}

// Only a regular file is read: anything else in its place gives the defaults at once, and a
// save over a folder fails as any failed save does.
TEST(LoadSettings, WhatIsNotAFileGivesDefaultsAtOnce) {
    TempDir dir;
    const std::filesystem::path path = dir / "settings.json";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a folder", [&] { std::filesystem::create_directory(path); }},
        {"a folder that holds files", [&] { write_file(path / "x", "{}"); }},
        {"a pipe without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to a pipe",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(dir / "fifo", path);
         }},
        // Good JSON, but larger than any settings the program writes: not read at all.
        {"a file one byte over the bound", [&] { write_padded(path, kSettingsFileLimit + 1); }},
        // It takes no room on the disk; reserving its size would end the program.
        {"a sparse file of 64 GiB",
         [&] {
             write_file(path, "{}");
             std::filesystem::resize_file(path, std::uintmax_t{64} << 30);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        c.make();
        test::run_or_fail([&] {
            Config config;
            EXPECT_NO_THROW(config = load_settings(path));
            EXPECT_EQ(config, Config{});
        });
    }

    write_padded(path, kSettingsFileLimit);
    EXPECT_EQ(load_settings(path).folder, "x");

    std::filesystem::remove_all(path);
    write_file(path / "x", "kept");
    AppState state;
    state.settings_path = path;
    state.settings.folder = "f";
    save_settings(state);
    EXPECT_EQ(read_file(path / "x"), "kept");
    EXPECT_FALSE(state.last_write.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(LoadSettings, ReadsObjectAndIgnoresUnknownKeys) {
    Config c = parse_settings(R"({"folder":"C:\\Games\\_forever_","extra":[1,{"a":null}],"huge":-1e400,
        "paused":true,"uploaded":{"p":"1:2","p":"3:4"},"last_sync":18446744073709551615,"hotkey":null})");
    EXPECT_EQ(c.folder, "C:\\Games\\_forever_");
    EXPECT_TRUE(c.paused);
    EXPECT_EQ(c.uploaded.at("p"), "3:4");  // later value wins inside the map
    EXPECT_EQ(c.last_sync, UINT64_MAX);
    EXPECT_FALSE(c.hotkey.has_value());
    EXPECT_EQ(parse_settings(R"({"hotkey":false})").hotkey, false);
}

TEST(LoadSettings, ArrayForms) {
    Config eight = parse_settings(R"(["f","acc","dev",true,"5",{"p":"1:2"},7,"msg"])");
    EXPECT_EQ(eight.folder, "f");
    EXPECT_EQ(eight.account_name, "acc");
    EXPECT_EQ(eight.device, "dev");
    EXPECT_TRUE(eight.paused);
    EXPECT_EQ(eight.schedule, "5");
    EXPECT_EQ(eight.uploaded.size(), 1u);
    EXPECT_EQ(eight.last_sync, 7u);
    EXPECT_EQ(eight.last_message, "msg");
    EXPECT_FALSE(eight.hotkey.has_value());
    EXPECT_FALSE(eight.hotkey_keys.has_value());
    Config ten = parse_settings(R"(["f",null,null,false,null,{},null,null,false,"Control+KeyG"])");
    EXPECT_EQ(ten.folder, "f");
    EXPECT_EQ(ten.hotkey, false);
    EXPECT_EQ(ten.hotkey_keys, "Control+KeyG");
    EXPECT_EQ(parse_settings(R"(["f",null,null,false,null,{},null,null,true])").hotkey, true);
}

TEST(SaveSettings, ExactBytes) {
    TempDir dir;
    AppState state;
    state.settings_path = dir / "app.quilby.sync" / "settings.json";
    save_settings(state);  // creates the folder
    EXPECT_EQ(read_file(state.settings_path),
              "{\n"
              "  \"folder\": null,\n"
              "  \"account_name\": null,\n"
              "  \"device\": null,\n"
              "  \"paused\": false,\n"
              "  \"schedule\": null,\n"
              "  \"uploaded\": {},\n"
              "  \"last_sync\": null,\n"
              "  \"last_message\": null,\n"
              "  \"hotkey\": null,\n"
              "  \"hotkey_keys\": null\n"
              "}");

    state.settings.folder = "C:\\Games\\World of Warcraft\\_forever_";
    state.settings.account_name = std::string("a\x01\b\t\n\f\r\"\x1f\x7f\xC3\xA4", 12);
    state.settings.uploaded["C:\\x\\QuilbyLedger.lua"] = "100:7";
    state.settings.last_sync = 1700000000;
    state.settings.hotkey = true;
    save_settings(state);
    EXPECT_EQ(read_file(state.settings_path),
              "{\n"
              "  \"folder\": \"C:\\\\Games\\\\World of Warcraft\\\\_forever_\",\n"
              "  \"account_name\": \"a\\u0001\\b\\t\\n\\f\\r\\\"\\u001f\x7f\xC3\xA4\",\n"
              "  \"device\": null,\n"
              "  \"paused\": false,\n"
              "  \"schedule\": null,\n"
              "  \"uploaded\": {\n"
              "    \"C:\\\\x\\\\QuilbyLedger.lua\": \"100:7\"\n"
              "  },\n"
              "  \"last_sync\": 1700000000,\n"
              "  \"last_message\": null,\n"
              "  \"hotkey\": true,\n"
              "  \"hotkey_keys\": null\n"
              "}");
    // What was written reads back as the same record.
    EXPECT_EQ(load_settings(state.settings_path), state.settings);
}

TEST(SaveSettings, ReplacesWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    AppState state;
    state.settings_path = dir / "settings.json";
    write_file(state.settings_path, std::string(5000, 'x'));
    state.settings.schedule = "5";
    save_settings(state);
    EXPECT_EQ(load_settings(state.settings_path).schedule, "5");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

// Saves, and tells whether a new file now stands at the path. The old file is held open
// meanwhile, so that its inode number cannot come back for another file.
bool save_writes(AppState& state) {
    const int held = ::open(state.settings_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat before {};
    if (held >= 0) ::fstat(held, &before);
    save_settings(state);
    struct stat after {};
    const bool exists = ::stat(state.settings_path.c_str(), &after) == 0;
    if (held >= 0) ::close(held);
    if (!exists) return false;
    if (held < 0) return true;
    const bool same = after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                      after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    return !same;
}

TEST(SaveSettings, UnchangedRecordIsNotWrittenAgain) {
    TempDir dir;
    AppState state;
    state.settings_path = dir / "settings.json";
    state.settings.folder = "f";
    const std::filesystem::path& path = state.settings_path;
    ASSERT_TRUE(save_writes(state));
    EXPECT_FALSE(save_writes(state));
    EXPECT_FALSE(save_writes(state));

    state.settings.folder = "g";
    EXPECT_TRUE(save_writes(state));
    const std::string text = read_file(path);
    EXPECT_FALSE(save_writes(state));

    // Whatever someone else did to the file, the next save writes it again.
    struct Case {
        std::string what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"edited in place", [&] { write_file(path, "{}"); }},
        {"edited in place, same size",
         [&] {
             write_file(path, std::string(text.size(), ' '));
             test::set_mtime(path, 1000);
         }},
        {"touched", [&] { test::set_mtime(path, 1000); }},
        {"replaced by the same bytes",
         [&] {
             write_file(dir / "other", text);
             std::filesystem::rename(dir / "other", path);
         }},
        {"removed", [&] { std::filesystem::remove(path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_TRUE(save_writes(state));
        EXPECT_EQ(read_file(path), text);
        EXPECT_FALSE(save_writes(state));
    }
}

TEST(SaveSettings, FileOfAnEarlierRunIsNotWrittenAgainWhenUnchanged) {
    TempDir dir;
    AppState earlier;
    earlier.settings_path = dir / "settings.json";
    earlier.settings.folder = "f";
    earlier.settings.uploaded["p"] = "1:2";
    save_settings(earlier);

    // A new start reads the file and takes it as written: what it would write is there.
    AppState state;
    state.settings_path = earlier.settings_path;
    state.settings = load_settings(state.settings_path);
    state.last_write = settings_file_as_saved(state.settings_path, state.settings);
    ASSERT_TRUE(state.last_write.has_value());
    EXPECT_FALSE(save_writes(state));

    // The same record in another form is written in the program's own form.
    write_file(state.settings_path, R"({"folder":"f","uploaded":{"p":"1:2"}})");
    state.settings = load_settings(state.settings_path);
    state.last_write = settings_file_as_saved(state.settings_path, state.settings);
    EXPECT_FALSE(state.last_write.has_value());
    EXPECT_TRUE(save_writes(state));
    EXPECT_EQ(read_file(state.settings_path), settings_text(state.settings));
    EXPECT_FALSE(settings_file_as_saved(dir / "missing.json", Config{}).has_value());
}

// A settings.json that is a link (a user's dotfiles) stays one: the file it finally leads to
// is replaced with its permission bits, a dangling link's file is made, and an unchanged record
// is still not written again.
TEST(SaveSettings, ThroughLinksToTheFileWithItsPermissions) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& dir)> make;
        const char* file;  // where the content lands, relative to the folder
        mode_t mode;
    };
    const Case cases[] = {
        {"a plain file made private",
         [](const auto& dir) {
             write_file(dir / "app/settings.json", "{}");
             std::filesystem::permissions(dir / "app/settings.json", std::filesystem::perms(0600));
         },
         "app/settings.json", 0600},
        {"a link to a private file",
         [](const auto& dir) {
             write_file(dir / "dotfiles/quilby.json", "{}");
             std::filesystem::permissions(dir / "dotfiles/quilby.json", std::filesystem::perms(0600));
             std::filesystem::create_directories(dir / "app");
             std::filesystem::create_symlink("../dotfiles/quilby.json", dir / "app/settings.json");
         },
         "dotfiles/quilby.json", 0600},
        {"a chain of links, absolute and relative",
         [](const auto& dir) {
             write_file(dir / "dotfiles/real/quilby.json", "{}");
             std::filesystem::permissions(dir / "dotfiles/real/quilby.json", std::filesystem::perms(0640));
             std::filesystem::create_symlink("real/quilby.json", dir / "dotfiles/quilby.json");
             std::filesystem::create_directories(dir / "app");
             std::filesystem::create_symlink(dir / "dotfiles/quilby.json", dir / "app/settings.json");
         },
         "dotfiles/real/quilby.json", 0640},
        {"a dangling link",
         [](const auto& dir) {
             std::filesystem::create_directories(dir / "dotfiles");
             std::filesystem::create_directories(dir / "app");
             std::filesystem::create_symlink("../dotfiles/new.json", dir / "app/settings.json");
         },
         "dotfiles/new.json", static_cast<mode_t>(0666 & ~mask)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir.path());
        const std::filesystem::path link = dir / "app/settings.json";
        std::error_code none;
        const auto link_text = std::filesystem::read_symlink(link, none);  // empty for a plain file
        AppState state;
        state.settings_path = link;
        state.settings.folder = "f";
        ASSERT_TRUE(save_writes(state));

        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(link, ec), link_text);
        const std::filesystem::path file = dir / c.file;
        EXPECT_EQ(read_file(file), settings_text(state.settings));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
        EXPECT_FALSE(std::filesystem::exists(link.string() + ".tmp"));
        EXPECT_EQ(load_settings(link), state.settings);
        EXPECT_FALSE(save_writes(state));
    }

    // Links that lead round in a circle name no file: the save fails and they stay.
    TempDir dir;
    std::filesystem::create_symlink(dir / "b", dir / "a");
    std::filesystem::create_symlink(dir / "a", dir / "b");
    AppState state;
    state.settings_path = dir / "a";
    save_settings(state);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(dir / "a", ec), dir / "b");
}

// What a folder holds, as far as a save may change it: each entry's kind, and a file's mode and
// bytes or a link's text. A pipe is described, never opened.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> seen;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = e.path().lexically_relative(folder).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        const std::string mode = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode))
            seen[name] = "link " + std::filesystem::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode))
            seen[name] = "file " + mode + read_file(e.path());
        else if (S_ISDIR(st.st_mode))
            seen[name] = "folder " + mode;
        else
            seen[name] = "other " + mode;
    }
    return seen;
}

// A socket file at path, as a program that listens there leaves it.
void make_socket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Whatever stands at a name beside the file is left as it is: a save makes a file of its own
// and only ever renames that one over settings.json. A link to what is no regular file leads
// to no settings: the save writes nothing and the link and its target stay.
TEST(SaveSettings, NothingBesideTheFileIsOpenedFollowedOrRemoved) {
    const mode_t mask = ::umask(022);
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& dir)> make;
        bool saved;
    };
    const Case cases[] = {
        {"a link to another file of the user's where a temporary file might go",
         [](const auto& dir) {
             write_file(dir / "mine.txt", "mine");
             std::filesystem::permissions(dir / "mine.txt", std::filesystem::perms(0600));
             std::filesystem::create_directories(dir / "app");
             std::filesystem::create_symlink("../mine.txt", dir / "app/settings.json.tmp");
         },
         true},
        {"a named pipe there",
         [](const auto& dir) {
             std::filesystem::create_directories(dir / "app");
             ASSERT_EQ(::mkfifo((dir / "app/settings.json.tmp").c_str(), 0666), 0);
         },
         true},
        {"a folder there", [](const auto& dir) { std::filesystem::create_directories(dir / "app/settings.json.tmp"); },
         true},
        {"a wide leftover of an earlier save, and no settings yet",
         [](const auto& dir) {
             write_file(dir / "app/settings.json.tmp", "{\"folder\":");
             std::filesystem::permissions(dir / "app/settings.json.tmp", std::filesystem::perms(0666));
         },
         true},
        {"a folder where the settings go: the save fails and leaves nothing behind",
         [](const auto& dir) { std::filesystem::create_directories(dir / "app/settings.json/x"); }, false},
        {"settings.json a link to a named pipe",
         [](const auto& dir) {
             ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
             std::filesystem::create_directories(dir / "app");
             std::filesystem::create_symlink("../pipe", dir / "app/settings.json");
         },
         false},
        {"settings.json a link to a socket",
         [](const auto& dir) {
             make_socket(dir / "socket");
             std::filesystem::create_directories(dir / "app");
             std::filesystem::create_symlink(dir / "socket", dir / "app/settings.json");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir.path());
        auto before = snapshot(dir.path());
        AppState state;
        state.settings_path = dir / "app/settings.json";
        state.settings.folder = "f";
        test::run_or_fail([&] { save_settings(state); });

        auto after = snapshot(dir.path());
        if (c.saved) {
            EXPECT_EQ(after["app/settings.json"], "file 420 " + settings_text(state.settings));  // 0644
            after.erase("app/settings.json");
        }
        EXPECT_EQ(after, before);
    }
    ::umask(mask);
}

// Runs body in a child process, with a mount namespace of its own when own_mounts is set, so
// that what the body mounts goes with the child and the test program's view stays as it was.
// The body answers "" when done, or "skip: <reason>" when its setting cannot be made here.
// The result is the reason to skip, empty when the body ran; a failed body fails the test.
std::string in_child(bool own_mounts, const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "skip: no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string said;
        if (own_mounts &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            said = "skip: no mount namespace can be made here (" + std::string(std::strerror(errno)) + ")";
        } else {
            said = body();
        }
        [[maybe_unused]] const ssize_t n = ::write(out[1], said.data(), said.size());
        ::_exit(said.empty() ? 0 : 1);
    }
    ::close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (said.rfind("skip: ", 0) == 0) return said.substr(6);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    return {};
}

std::string mount_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Makes folder refuse new files for the rest of the child's life, as a read-only store of
// dotfiles does. Root passes every permission bit, so for root it is a read-only bind mount.
std::string make_read_only(const std::filesystem::path& folder) {
    if (::geteuid() != 0) {
        std::filesystem::permissions(folder, std::filesystem::perms(0555));
        return {};
    }
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return "skip: " + mount_error("no read-only bind mount");
    }
    return {};
}

// A link into a folder that refuses new files: the settings are kept, in a file that takes
// the link's place, since no file can be made beside the one the link leads to. Its mode
// keeps the store file's read bits and lets the owner write, never anyone else write or run.
TEST(SaveSettings, LinkIntoAReadOnlyFolderIsReplacedByTheSettings) {
    const struct {
        mode_t store;
        mode_t settings;
    } modes[] = {{0444, 0644}, {0777, 0644}, {0600, 0600}, {0640, 0640}};
    for (const auto& m : modes) {
        SCOPED_TRACE(testing::Message() << "store file of mode 0" << std::oct << m.store);
        TempDir dir;
        write_file(dir / "store/quilby.json", R"({"folder":"old"})");
        std::filesystem::permissions(dir / "store/quilby.json", std::filesystem::perms(m.store));
        std::filesystem::create_directories(dir / "app");
        std::filesystem::create_symlink(dir / "store/quilby.json", dir / "app/settings.json");
        const auto store = snapshot(dir / "store");

        AppState state;
        state.settings_path = dir / "app/settings.json";
        state.settings = load_settings(state.settings_path);
        ASSERT_EQ(state.settings.folder, "old");
        state.settings.folder = "new";
        const std::string skip = in_child(::geteuid() == 0, [&] {
            if (std::string made = make_read_only(dir / "store"); !made.empty()) return made;
            save_settings(state);
            return std::string();
        });
        if (::geteuid() != 0) std::filesystem::permissions(dir / "store", std::filesystem::perms(0755));
        if (!skip.empty()) GTEST_SKIP() << skip;

        EXPECT_FALSE(std::filesystem::is_symlink(state.settings_path));
        EXPECT_EQ(load_settings(state.settings_path).folder, "new");
        EXPECT_EQ(snapshot(dir / "store"), store);
        EXPECT_EQ(snapshot(dir / "app").size(), 1u);
        struct stat st {};
        ASSERT_EQ(::stat(state.settings_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, m.settings);
        // From now on it is the program's own file, saved like any other.
        state.settings.folder = "newer";
        EXPECT_TRUE(save_writes(state));
        EXPECT_EQ(load_settings(state.settings_path).folder, "newer");
    }
}

// Where the link's folder is only out of reach for now, or full, the save fails like any
// failed save and the link stays exactly as the user made it.
TEST(SaveSettings, LinkStaysWhenItsFolderIsMissingOrFull) {
    struct Case {
        const char* what;
        bool own_mounts;
        std::function<std::string(const std::filesystem::path& store)> make;
    };
    const Case cases[] = {
        {"a folder that is missing for now (a drive not yet mounted)", false,
         [](const auto& store) {
             std::filesystem::remove_all(store);
             return std::string();
         }},
        {"a folder with no room for another file", true,
         [](const auto& store) {
             if (::geteuid() != 0) return std::string("skip: only root can mount a full file system");
             if (::mount("tmpfs", store.c_str(), "tmpfs", 0, "nr_inodes=8") != 0) {
                 return "skip: " + mount_error("no tmpfs");
             }
             write_file(store / "quilby.json", "{}");
             for (int i = 0; i < 100; ++i) {
                 const int fd = ::open((store / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                 if (fd < 0) return errno == ENOSPC ? std::string() : mount_error("filling the folder");
                 ::close(fd);
             }
             return std::string("the folder never filled up");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "store/quilby.json", "{}");
        std::filesystem::create_directories(dir / "app");
        std::filesystem::create_symlink(dir / "store/quilby.json", dir / "app/settings.json");
        const auto app = snapshot(dir / "app");

        AppState state;
        state.settings_path = dir / "app/settings.json";
        state.settings.folder = "f";
        const std::string skip = in_child(c.own_mounts, [&] {
            if (std::string made = c.make(dir / "store"); !made.empty()) return made;
            save_settings(state);
            return std::string();
        });
        if (!skip.empty()) {
            std::cout << "[  SKIPPED ] " << c.what << ": " << skip << '\n';
            continue;
        }
        EXPECT_EQ(snapshot(dir / "app"), app);
    }
}

// A link to /dev/null: the save writes nothing and the link stays. Root could rename a file
// over the device itself, so root's save runs where /dev is a tmpfs of the child's own, with
// a null device of its own.
TEST(SaveSettings, LinkToTheNullDeviceWritesNothing) {
    TempDir dir;
    std::filesystem::create_directories(dir / "app");
    std::filesystem::create_symlink("/dev/null", dir / "app/settings.json");
    const auto before = snapshot(dir.path());
    AppState state;
    state.settings_path = dir / "app/settings.json";
    state.settings.folder = "f";
    const bool root = ::geteuid() == 0;
    const std::string skip = in_child(root, [&] {
        if (root && ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return "skip: " + mount_error("no tmpfs");
        if (root && ::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
            return "skip: " + mount_error("no null device");
        }
        save_settings(state);
        struct stat null {};
        if (::lstat("/dev/null", &null) != 0 || !S_ISCHR(null.st_mode) || null.st_rdev != ::makedev(1, 3)) {
            return std::string("/dev/null is no longer the null device");
        }
        return std::string();
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Start-up removes what saves cut short left behind, and nothing else: regular files named
// exactly as a save names its temporary file, beside settings.json and beside the file a link
// there leads to. Never a link, a folder, another name, nor what a link leads to.
TEST(SaveLeftovers, OnlyTheSavesOwnFilesAreRemoved) {
    TempDir dir;
    write_file(dir / "dotfiles/quilby.json", "{}");
    write_file(dir / "mine.txt", "mine");
    std::filesystem::create_directories(dir / "app");
    std::filesystem::create_symlink("../dotfiles/quilby.json", dir / "app/settings.json");
    enum Kind { kFile, kLink, kDanglingLink, kFolder, kPipe };
    const struct {
        const char* name;
        Kind kind;
        bool removed;
    } entries[] = {
        {"app/settings.json.Ab3dE9.tmp", kFile, true},  // of a save that replaced the link
        {"app/settings.json.aAzZ09.tmp", kFile, true},
        {"dotfiles/quilby.json.000000.tmp", kFile, true},  // beside the file the link leads to
        {"app/settings.json.Ab3dE9.tmp.bak", kFile, false},
        {"app/settings.json.Ab3dE.tmp", kFile, false},
        {"app/settings.json.Ab3dE9x.tmp", kFile, false},
        {"app/settings.json.Ab3dE9xY.tmp", kFile, true},  // of an earlier version's save
        {"app/settings.json.Ab3dE9xYz.tmp", kFile, false},
        {"app/settings.json.Ab3-E9xY.tmp", kFile, false},
        {"app/settings.json.Ab-dE9.tmp", kFile, false},
        {"app/settings.json.Abcd\xC3\xA9.tmp", kFile, false},  // six bytes, five letters
        {"app/settings.json.Ab3dE9.TMP", kFile, false},
        {"app/settings.json_Ab3dE9.tmp", kFile, false},
        {"app/settings.json.tmp", kFile, false},
        {"app/Settings.json.Ab3dE9.tmp", kFile, false},
        {"app/quilby.json.Ab3dE9.tmp", kFile, false},
        {"dotfiles/settings.json.Ab3dE9.tmp", kFile, false},
        {"app/settings.json.L1nkAa.tmp", kLink, false},
        {"dotfiles/quilby.json.L1nkAb.tmp", kDanglingLink, false},
        {"app/settings.json.F0lder.tmp", kFolder, false},
        {"app/settings.json.P1peAa.tmp", kPipe, false},
    };
    for (const auto& e : entries) {
        const std::filesystem::path path = dir / e.name;
        switch (e.kind) {
            case kFile:
                write_file(path, "{\"folder\":\"f\"}");
                break;
            case kLink:
                std::filesystem::create_symlink("../mine.txt", path);
                break;
            case kDanglingLink:
                std::filesystem::create_symlink("gone.json", path);
                break;
            case kFolder:
                write_file(path / "settings.json.Ab3dE9.tmp", "{}");
                break;
            case kPipe:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
        }
    }
    auto expected = snapshot(dir.path());
    for (const auto& e : entries) {
        if (e.removed) expected.erase(e.name);
    }
    remove_save_leftovers(dir / "app/settings.json");
    EXPECT_EQ(snapshot(dir.path()), expected);

    // A settings folder that is a link: saves write through it, and so does the clean-up.
    TempDir linked;
    write_file(linked / "real/settings.json", "{}");
    write_file(linked / "real/settings.json.Ab3dE9.tmp", "{}");
    std::filesystem::create_symlink("real", linked / "app");
    remove_save_leftovers(linked / "app/settings.json");
    EXPECT_FALSE(std::filesystem::exists(linked / "real/settings.json.Ab3dE9.tmp"));
    EXPECT_EQ(read_file(linked / "real/settings.json"), "{}");

    // Beside what is no regular file a save makes nothing, so nothing there is taken either.
    TempDir piped;
    ASSERT_EQ(::mkfifo((piped / "pipe").c_str(), 0600), 0);
    write_file(piped / "pipe.Ab3dE9.tmp", "{}");
    std::filesystem::create_directories(piped / "app");
    std::filesystem::create_symlink("../pipe", piped / "app/settings.json");
    remove_save_leftovers(piped / "app/settings.json");
    EXPECT_TRUE(std::filesystem::exists(piped / "pipe.Ab3dE9.tmp"));
}

// A save killed between making its file and the rename leaves that file behind, under a name
// that the clean-up knows.
TEST(SaveLeftovers, TheFileOfAKilledSaveIsRemoved) {
    TempDir dir;
    write_file(dir / "settings.json", "{}");
    const auto before = snapshot(dir.path());
    AppState state;
    state.settings_path = dir / "settings.json";
    state.settings.folder = "f";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Writing past one byte ends the process with SIGXFSZ in the middle of the save.
        const rlimit no_core{0, 0};
        const rlimit one_byte{1, 1};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &one_byte);
        save_settings(state);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    ASSERT_EQ(snapshot(dir.path()).size(), 2u);  // the settings and the killed save's file

    remove_save_leftovers(state.settings_path);
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(SaveSettings, FailureIsSilentAndKeepsOldFile) {
    // A parent that is a file blocks the save even for root.
    TempDir dir;
    write_file(dir / "blocker", "not a folder");
    AppState state;
    state.settings_path = dir / "blocker" / "settings.json";
    save_settings(state);  // must not throw
    EXPECT_EQ(read_file(dir / "blocker"), "not a folder");
}

TEST(SettingsPath, FromXdgOrHome) {
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* old_home = std::getenv("HOME");
    const std::string keep_xdg = old_xdg ? old_xdg : "";
    const std::string keep_home = old_home ? old_home : "";
    setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(*default_settings_path(), "/x/config/app.quilby.sync/settings.json");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(*default_settings_path(), "/home/u/.config/app.quilby.sync/settings.json");
    unsetenv("HOME");
    EXPECT_FALSE(default_settings_path().has_value());
    if (old_xdg) setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1);
    if (old_home) setenv("HOME", keep_home.c_str(), 1);
}

TEST(Clock, WholeSecondsAndNothingBefore1970) {
    EXPECT_EQ(unix_seconds(0, 900'000'000), 0u);   // 00:00:00.9
    EXPECT_EQ(unix_seconds(1, 900'000'000), 1u);   // one second later
    EXPECT_EQ(unix_seconds(-1, 900'000'000), 0u);  // 0.1 s before 1970
    EXPECT_EQ(unix_seconds(-100000, 0), 0u);
    EXPECT_GT(unix_now(), 1'700'000'000u);
}

}  // namespace
}  // namespace quilby
