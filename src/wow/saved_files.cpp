#include "wow/saved_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/file_bytes.h"
#include "core/text.h"

namespace quilby::wow {
namespace {

constexpr std::string_view kVersionPrefix = "## Version:";

// Hundreds of times any real table of contents.
constexpr std::size_t kTocLimit = 1024 * 1024;

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

// A fixed name is found as Wine finds it for the game: the entry of exactly that name when
// there is one (of whatever kind), else the entry that equals it ignoring ASCII letter case (the
// fixed names are ASCII), the byte-wise smallest when several do (Wine takes whichever it lists
// first); else the name as written, which is also the spelling that gets created.
std::string join_fixed_name(std::string_view base, std::string_view name) {
    std::string exact = join_path(base, name);
    struct stat info {};
    if (::lstat(exact.c_str(), &info) == 0) return exact;
    const std::string folder = base.empty() ? std::string(".") : std::string(base);
    const auto close_dir = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(close_dir)> dir(::opendir(folder.c_str()), close_dir);
    if (!dir) return exact;
    std::optional<std::string> match;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view entry_name = entry->d_name;
        if (same_ignoring_ascii_case(entry_name, name) && (!match || entry_name < *match)) match = entry_name;
    }
    return match ? join_path(base, *match) : exact;
}

}  // namespace

std::string fingerprint(const SavedFile& file) {
    return std::to_string(file.modified) + ":" + std::to_string(file.size);
}

std::string join_fixed_names(std::string path, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) path = join_fixed_name(path, name);
    return path;
}

std::string join_fixed_path(std::string path, std::string_view relative) {
    for (std::size_t at = 0; at < relative.size();) {
        if (relative[at] == '/' || relative[at] == '\\') {
            path += '/';
            ++at;
            continue;
        }
        const std::size_t end = std::min(relative.find_first_of("/\\", at), relative.size());
        path = join_fixed_name(path, relative.substr(at, end - at));
        at = end;
    }
    return path;
}

std::string join_path(std::string_view base, std::string_view part) {
    std::string out(base);
    if (!out.empty() && !out.ends_with('/') && !out.ends_with('\\')) out += '/';
    out += part;
    return out;
}

std::vector<SavedFile> list_saved_files(const std::string& folder) {
    std::vector<SavedFile> files;
    const std::string accounts = join_fixed_names(folder, {"WTF", "Account"});
    const auto close_dir = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(close_dir)> dir(::opendir(accounts.c_str()), close_dir);
    if (!dir) return files;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = join_fixed_names(join_path(accounts, name), {"SavedVariables", "QuilbyLedger.lua"});
        struct stat info {};
        // Anything but a regular file is no saved file: the upload could not read it.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Files dated before 1970 are left out; a fraction of a second is dropped.
        if (info.st_mtim.tv_sec < 0) continue;
        files.push_back(SavedFile{
            .account = text::lossy_utf8(name),
            .path = text::lossy_utf8(path),
            .modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec),
            .size = static_cast<std::uint64_t>(info.st_size),
        });
    }
    std::ranges::stable_sort(files, std::ranges::greater{}, &SavedFile::modified);
    return files;
}

std::optional<std::string> installed_addon_version(const std::string& folder) {
    const auto bytes = read_file_bytes(
        join_fixed_names(folder, {"Interface", "AddOns", "QuilbyLedger", "QuilbyLedger.toc"}), kTocLimit);
    if (!bytes || bytes->size() > kTocLimit || !text::is_valid_utf8(*bytes)) return std::nullopt;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        std::string_view line;
        if (const std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
            line = rest.substr(0, lf);
            rest.remove_prefix(lf + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        } else {
            line = rest;  // the last line keeps a carriage return
            rest = {};
        }
        if (line.starts_with(kVersionPrefix)) return std::string(text::trim(line.substr(kVersionPrefix.size())));
    }
    return std::nullopt;
}

std::string sync_app_file(const std::string& folder) {
    return join_fixed_names(folder, {"Interface", "AddOns", "QuilbyLedger", "SyncApp.lua"});
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view marker) {
    const std::size_t first = text.find(marker);
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = text.substr(first + marker.size());
    piece = piece.substr(0, piece.find(marker));
    piece = text::trim_start(piece);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9'; ++digits) {
        const auto d = static_cast<std::uint64_t>(piece[digits] - '0');
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

}  // namespace quilby::wow
