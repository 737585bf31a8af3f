/*
 * Tests an autostart entry that writes, checks and removes a desktop entry file so a desktop
 * session starts the program with --hidden. Files are read back through GLib's key-file parser and
 * launched through GLib's desktop app info, so the tests check what a session sees rather than raw
 * text. One test builds the entry from the config folder in the environment and the running
 * binary's path; the rest pass the entry file and program path directly. Enabling writes the file,
 * disabling deletes it, and is_enabled reports a present file not marked Hidden=true.
 */
#include "platform/linux/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

namespace quilby {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A key's value as a desktop session reads it.
std::string entry_value(const std::filesystem::path& entry, const char* key = "Exec") {
    // Gives an empty string when the file does not parse or lacks the key, so comparisons with
    // non-empty expected values fail.
    GKeyFile* keys = g_key_file_new();
    std::string out;
    if (g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* exec = g_key_file_get_string(keys, "Desktop Entry", key, nullptr)) {
            out = exec;
            g_free(exec);
        }
    }
    g_key_file_free(keys);
    return out;
}

TEST(Autostart, EntryInConfigFolderStartsThisProgramHidden) {
    TempDir dir;
    // The folder is read only while the entry is built, so the variable is swapped around that
    // call and restored, or unset, before any assertion can return early and leave it changed.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto entry = AutostartEntry::for_this_program();
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(entry.has_value()) << entry.error();

    const auto file = dir / "autostart/app.quilby.sync.desktop";
    EXPECT_EQ(entry->entry_file(), file);
    EXPECT_EQ(entry->is_enabled(), false);

    ASSERT_TRUE(entry->enable().has_value());
    EXPECT_EQ(entry->is_enabled(), true);
    const std::string exec = entry_value(file);
    // /proc/self/exe resolves to the running test binary, which is the program the entry must
    // start.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The path is quoted so a space in it stays within one argument.
    EXPECT_EQ(exec, "\"" + self + "\" --hidden");
    EXPECT_TRUE(exec.ends_with(" --hidden"));
    EXPECT_EQ(entry_value(file, "TryExec"), self);

    ASSERT_TRUE(entry->disable().has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(entry->is_enabled(), false);
    // Removing an entry that is already gone still succeeds.
    EXPECT_TRUE(entry->disable().has_value()) << "disabling twice is no error";
}

// Launches the entry the way a desktop session does and returns the argument vector the
// program received, its own path first.
std::string launch_and_record(const std::filesystem::path& entry, const std::filesystem::path& record) {
    // GLib returns null for an entry it rejects, such as one whose TryExec names no program.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return "<entry not accepted>";
    GError* error = nullptr;
    // No launch context and no files, so the program gets only the arguments written in Exec.
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (!launched) {
        std::string message = error->message;
        g_error_free(error);
        return "<launch failed: " + message + ">";
    }
    // The recorder writes under another name and renames, so the file appears complete.
    for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(record) ? read_file(record) : "<program did not run>";
}

TEST(Autostart, SessionStartsProgramWithAwkwardPathAndOnlyHidden) {
    // No "%": the entry escapes it as the format asks ("%%"), but GLib looks for the
    // program under the escaped name and refuses such an entry.
    const char* names[] = {
        "plain", "with space", "quote\"d",  "dollar$HOME",         "back\\slash", "tick`s",
        "it's",  "tab\there",  "new\nline", "semi;colon & (more)", "wörld ✓",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto folder = dir / name;
        const auto program = folder / name;
        const auto record = dir / "record";
        // The script prints $0 and then each argument on its own line. For "with space" the record
        // is "<dir>/with space/with space\n--hidden\n", showing the path arrived as one argument
        // and --hidden as the only other.
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                record.string() + ".tmp' '" + record.string() + "'\n");
        // Without the execute bits the launch fails.
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);

        AutostartEntry entry(dir / "autostart/app.quilby.sync.desktop", program);
        ASSERT_TRUE(entry.enable().has_value());
        EXPECT_EQ(launch_and_record(entry.entry_file(), record), program.string() + "\n--hidden\n");
        // Once the program is gone, a session skips the entry: it names the same file to try.
        EXPECT_EQ(entry_value(entry.entry_file(), "TryExec"), program.string());
    }
}

TEST(Autostart, EnabledMeansPresentAndNotHidden) {
    struct Case {
        const char* text;
        bool enabled;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x --hidden\nHidden=true\n", false},
        {"[Desktop Entry]\nType=Application\nExec=x --hidden\nHidden=false\n", true},
        {"[Desktop Entry]\nType=Application\nExec=x --hidden\n", true},
        {"not a desktop entry at all", true},
    };
    // Text that is no desktop entry still counts as enabled: only an explicit Hidden=true turns
    // the entry off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        AutostartEntry entry(dir / "a.desktop", "/usr/bin/true");
        write_file(entry.entry_file(), c.text);
        EXPECT_EQ(entry.is_enabled(), c.enabled);
    }
    TempDir dir;
    // A folder at the entry's path counts as not enabled.
    std::filesystem::create_directories(dir / "a.desktop");
    EXPECT_EQ(AutostartEntry(dir / "a.desktop", "/usr/bin/true").is_enabled(), false);
}

TEST(Autostart, EnableOverHiddenEntryTurnsItOn) {
    TempDir dir;
    AutostartEntry entry(dir / "autostart/a.desktop", "/usr/bin/true");
    // enable must replace this file rather than keep its Hidden=true.
    write_file(entry.entry_file(), "[Desktop Entry]\nHidden=true\n");
    ASSERT_TRUE(entry.enable().has_value());
    EXPECT_EQ(entry.is_enabled(), true);
}

TEST(Autostart, PathThatIsNotUtf8IsRefusedAndNothingWritten) {
    TempDir dir;
    // The \xff byte makes the path invalid UTF-8, so enable fails before any file is written.
    AutostartEntry entry(dir / "a.desktop", "/opt/qu\xffilby/quilby-sync");
    auto result = entry.enable();
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(std::filesystem::exists(entry.entry_file()));
}

TEST(Autostart, UnwritableFolderIsAnError) {
    TempDir dir;
    write_file(dir / "file", "x");
    // A regular file stands where the autostart folder must be created, so creating the folder
    // fails.
    AutostartEntry entry(dir / "file/autostart/a.desktop", "/usr/bin/true");
    EXPECT_FALSE(entry.enable().has_value());
}

}  // namespace
}  // namespace quilby
