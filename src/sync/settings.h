// The settings record, its file, the run-time state and the shared handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"

namespace quilby {

struct Config {
    std::optional<std::string> folder;
    std::optional<std::string> account_name;
    std::optional<std::string> device;
    bool paused = false;
    std::optional<std::string> schedule;
    std::map<std::string, std::string> uploaded;  // saved-file path -> fingerprint
    std::optional<std::uint64_t> last_sync;
    std::optional<std::string> last_message;
    std::optional<bool> hotkey;
    std::optional<std::string> hotkey_keys;

    bool operator==(const Config&) const = default;
};

// The settings file as this program last wrote it (or found it at start-up, holding exactly
// those bytes): an unchanged record is not written again while the file is still this one.
struct SettingsWrite {
    std::filesystem::path path;
    std::string bytes;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

struct AppState {
    Config settings;
    std::filesystem::path settings_path;
    std::optional<std::string> upload_key;  // present means linked
    std::optional<std::string> link_code;
    std::optional<std::string> error;
    std::uint64_t retry_after = 0;
    std::uint64_t last_run = 0;
    std::uint64_t last_prices = 0;
    bool linking = false;
    std::optional<SettingsWrite> last_write;  // kept by start-up and save_settings, never saved
};

using AppStateCell = Guarded<AppState>;

// Copies share the three objects.
struct Shared {
    std::shared_ptr<AppStateCell> app_state;
    std::shared_ptr<std::atomic<bool>> link_cancel;
    std::shared_ptr<std::mutex> upload_lock;

    static Shared make(AppState initial);
};

// Reads settings.json; every failure gives the all-defaults record, and anything but a regular
// file (a folder, a pipe, a device) or a file larger than kSettingsFileLimit is a failure.
Config load_settings(const std::filesystem::path& path);
// The same rules on a text already read.
Config parse_settings(std::string_view text);
// The exact bytes that save_settings writes.
std::string settings_text(const Config& config);
// Writes the state's settings to its settings_path; the caller holds app_state. A new file of
// the save's own (<file>.XXXXXX.tmp) is written and renamed into place; nothing else at a name
// beside it is touched. A link there stays: the file it finally leads to is replaced, keeping
// its permissions, unless that file's folder refuses new files, when the link is replaced by
// the settings. A link to what is no regular file is never written. Failures are dropped.
// Skips the write when the bytes equal the last write and the file is still the one written
// then (same inode, size and modification time).
void save_settings(AppState& state);

// Removes what saves stopped before their rename left behind: the regular files named as a
// save names its temporary file, beside the settings path and beside the file a link there
// finally leads to. Links, folders and other names stay. Called at start-up, before any save.
void remove_save_leftovers(const std::filesystem::path& path);

// The file at path, when it holds exactly the bytes that a save of config would write: start-up
// takes it for the last write, so that not even the first save rewrites an unchanged file.
std::optional<SettingsWrite> settings_file_as_saved(const std::filesystem::path& path, const Config& config);

// <XDG config folder>/app.quilby.sync/settings.json, or an error when no folder can be resolved.
std::expected<std::filesystem::path, std::string> default_settings_path();

inline constexpr std::string_view kAppId = "app.quilby.sync";
inline constexpr std::string_view kVersion = "0.3.0";
// Far above any settings file the program writes; a larger one is not read at all.
inline constexpr std::size_t kSettingsFileLimit = 16 * 1024 * 1024;

}  // namespace quilby
