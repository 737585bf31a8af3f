#include "sync/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/file_bytes.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/xdg.h"

namespace quilby {
namespace {

const json::Record<Config>& config_record() {
    using json::Presence;
    static const json::Record<Config> record{
        "Config",
        {
            json::nullable("folder", Presence::Optional, &Config::folder, json::as_string),
            json::nullable("account_name", Presence::Optional, &Config::account_name, json::as_string),
            json::nullable("device", Presence::Optional, &Config::device, json::as_string),
            json::field("paused", Presence::Defaulted, &Config::paused, json::as_bool),
            json::nullable("schedule", Presence::Optional, &Config::schedule, json::as_string),
            json::field("uploaded", Presence::Defaulted, &Config::uploaded, json::as_string_map),
            json::nullable("last_sync", Presence::Optional, &Config::last_sync, json::as_u64),
            json::nullable("last_message", Presence::Optional, &Config::last_message, json::as_string),
            json::nullable("hotkey", Presence::Defaulted, &Config::hotkey, json::as_bool),
            json::nullable("hotkey_keys", Presence::Defaulted, &Config::hotkey_keys, json::as_string),
        }};
    return record;
}

json::Ordered optional_text(const std::optional<std::string>& v) {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

SettingsWrite mark(const std::filesystem::path& path, std::string bytes, const struct stat& st) {
    return SettingsWrite{path,
                         std::move(bytes),
                         static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size),
                         st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec};
}

// Where a save lands: the file at the end of a chain of links (a user's dotfiles), so that the
// links stay and lead to the new content; a dangling link names the file to create. Nothing
// for a chain that does not end.
std::optional<std::filesystem::path> final_target(std::filesystem::path path) {
    constexpr int kMostLinks = 40;  // as the kernel follows
    for (int links = 0; links <= kMostLinks; ++links) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
        std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) return std::nullopt;
        path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
    }
    return std::nullopt;
}

// The umask that a plain creation would apply, read without changing it (changing it is
// process-wide and other threads create files too). 022 when it cannot be read.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return 022;
}

// Where a link may lead a save: a regular file or no file yet. A device, a pipe, a socket or a
// folder there is no settings, and a rename would take it from its place (as root /dev/null).
bool holds_settings(const std::filesystem::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// A save's temporary file is <file>.XXXXXX.tmp, six of A-Z, a-z and 0-9 as mkostemps picks them.
// Saves of earlier versions picked eight of them; their leftovers are the program's own too.
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kTemporaryLetters = 6;
constexpr std::size_t kEarlierTemporaryLetters = 8;

// A file that nothing else chose the name of, made beside path, owner-only until its mode is
// set: O_EXCL opens nothing that already stands at a name there (a link, a pipe, a leftover of
// a crash). The descriptor, or -1 with errno.
int make_temporary(const std::filesystem::path& path, std::filesystem::path& temp) {
    std::string name = path.string() + "." + std::string(kTemporaryLetters, 'X') + std::string(kTemporaryEnd);
    const int fd = ::mkostemps(name.data(), static_cast<int>(kTemporaryEnd.size()), O_CLOEXEC);
    temp = name;
    return fd;
}

bool is_temporary_of(std::string_view name, std::string_view file) {
    if (name.size() <= file.size() + 1 + kTemporaryEnd.size() || !name.starts_with(file) || name[file.size()] != '.' ||
        !name.ends_with(kTemporaryEnd)) {
        return false;
    }
    const std::string_view letters = name.substr(file.size() + 1, name.size() - file.size() - 1 - kTemporaryEnd.size());
    if (letters.size() != kTemporaryLetters && letters.size() != kEarlierTemporaryLetters) return false;
    return std::all_of(letters.begin(), letters.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Removes the regular files beside file that are named as a save names its temporary files.
// Each name is looked at and removed within the folder, never followed.
void remove_temporaries_of(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    const std::string base = file.filename().string();
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_temporary_of(entry->d_name, base)) found.emplace_back(entry->d_name);
    }
    for (const std::string& name : found) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

enum class Replaced { kDone, kNoSibling, kFailed };

// Writes the bytes to a new file beside path and renames it over path. kNoSibling, with the
// reason in create_error, when no such file could be made.
Replaced replace_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode, struct stat& st,
                      int& create_error) {
    std::filesystem::path temp;
    const int fd = make_temporary(path, temp);
    if (fd < 0) {
        create_error = errno;
        return Replaced::kNoSibling;
    }
    const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return Replaced::kFailed;
    }
    return Replaced::kDone;
}

// The folder exists and refuses new files, as a read-only store of dotfiles does; not a
// folder that is missing for now (a drive not yet mounted) nor a passing lack of room or of
// descriptors, which a later save gets past.
bool refuses_new_files(int error, const std::filesystem::path& folder) {
    if (error != EACCES && error != EPERM && error != EROFS) return false;
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_as_written(const SettingsWrite& write, const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_dev) == write.device &&
           static_cast<std::uint64_t>(st.st_ino) == write.inode &&
           static_cast<std::uint64_t>(st.st_size) == write.size && st.st_mtim.tv_sec == write.mtime_sec &&
           st.st_mtim.tv_nsec == write.mtime_nsec;
}

}  // namespace

Shared Shared::make(AppState initial) {
    return Shared{std::make_shared<AppStateCell>(std::move(initial)), std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<std::mutex>()};
}

Config parse_settings(std::string_view text) {
    if (!text::is_valid_utf8(text)) return Config{};
    auto config = json::read(text, config_record());
    return config ? std::move(*config) : Config{};
}

Config load_settings(const std::filesystem::path& path) {
    // A folder, pipe or device in the file's place must neither end start-up nor hold it.
    auto bytes = read_whole_file(path.string(), kSettingsFileLimit);
    return bytes ? parse_settings(*bytes) : Config{};
}

std::string settings_text(const Config& c) {
    json::Ordered uploaded = json::Ordered::object();
    for (const auto& [path, fingerprint] : c.uploaded) uploaded[path] = fingerprint;
    json::Ordered doc = json::Ordered::object();
    doc["folder"] = optional_text(c.folder);
    doc["account_name"] = optional_text(c.account_name);
    doc["device"] = optional_text(c.device);
    doc["paused"] = c.paused;
    doc["schedule"] = optional_text(c.schedule);
    doc["uploaded"] = std::move(uploaded);
    doc["last_sync"] = c.last_sync ? json::Ordered(*c.last_sync) : json::Ordered(nullptr);
    doc["last_message"] = optional_text(c.last_message);
    doc["hotkey"] = c.hotkey ? json::Ordered(*c.hotkey) : json::Ordered(nullptr);
    doc["hotkey_keys"] = optional_text(c.hotkey_keys);
    return json::pretty(doc);
}

void save_settings(AppState& state) {
    const std::filesystem::path& target = state.settings_path;
    std::string bytes = settings_text(state.settings);
    // In "saved" the worker saves every 10 seconds; an idle copy should not write each time.
    // Anything the program did not write itself (the file edited, replaced or gone) is
    // written again.
    struct stat now {};
    if (state.last_write && state.last_write->path == target && state.last_write->bytes == bytes &&
        ::stat(target.c_str(), &now) == 0 && is_as_written(*state.last_write, now)) {
        return;
    }
    state.last_write.reset();

    std::error_code ec;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);

    // A crash during an in-place write would leave a truncated file that the next start
    // rejects whole, so write a new file and rename it over the old one.
    const auto file = final_target(target);
    if (!file) return;
    if (*file != target && !holds_settings(*file)) return;
    // The new file keeps the permissions of the one it replaces (a user's 0600).
    std::optional<mode_t> old_mode;
    if (struct stat old{}; ::stat(file->c_str(), &old) == 0 && S_ISREG(old.st_mode)) old_mode = old.st_mode & 0777;
    const mode_t fresh = 0666 & ~current_umask();
    struct stat st {};
    int error = 0;
    Replaced replaced = replace_file(*file, bytes, old_mode.value_or(fresh), st, error);
    // A link into a folder that cannot be written: the settings matter more than the link,
    // which the new file takes the place of. Such a store's modes (0444, or 0777 on FAT and
    // NTFS drives) are no choice of the user's: its read bits stay, the owner may write, and
    // nobody else may write or run it.
    if (replaced == Replaced::kNoSibling && *file != target && refuses_new_files(error, file->parent_path())) {
        const mode_t mode = old_mode ? (*old_mode & 0444) | 0600 : fresh;
        replaced = replace_file(target, bytes, mode, st, error);
    }
    if (replaced != Replaced::kDone) return;
    // The rename keeps the inode and the modification time of what was written.
    state.last_write = mark(target, std::move(bytes), st);
}

void remove_save_leftovers(const std::filesystem::path& path) {
    remove_temporaries_of(path);  // a save that replaced a link made its file beside the link
    const auto file = final_target(path);
    if (file && *file != path && holds_settings(*file)) remove_temporaries_of(*file);
}

std::optional<SettingsWrite> settings_file_as_saved(const std::filesystem::path& path, const Config& config) {
    std::string bytes = settings_text(config);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat before {};
    struct stat after {};
    std::string content;
    bool whole = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) &&
                 static_cast<std::uint64_t>(before.st_size) == bytes.size();
    if (whole) {
        content.resize(bytes.size() + 1);  // one byte more shows a file that grew
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        content.resize(done);
        whole = ::fstat(fd, &after) == 0;
    }
    ::close(fd);
    // Read while nobody wrote to it: the same file, size and time before and after.
    if (!whole || content != bytes || !is_as_written(mark(path, {}, before), after)) return std::nullopt;
    return mark(path, std::move(bytes), after);
}

std::expected<std::filesystem::path, std::string> default_settings_path() {
    auto base = xdg_config_home();
    if (!base) return std::unexpected(base.error());
    return *base / std::string(kAppId) / "settings.json";
}

}  // namespace quilby
