// The addon's files in a flavour folder: saved-variables files, version, SyncApp.lua path.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::wow {

struct SavedFile {
    std::string account;
    std::string path;
    std::uint64_t modified = 0;  // whole seconds since 1970
    std::uint64_t size = 0;

    bool operator==(const SavedFile&) const = default;
};

// "modified:size"
std::string fingerprint(const SavedFile& file);

// Joins path parts with "/", adding none after a part that already ends in "/" or "\".
std::string join_path(std::string_view base, std::string_view part);
// Joins the game's fixed folder and file names (WTF, Interface, AddOns, QuilbyLedger.toc, ...)
// one by one below path, each spelled as it already exists there whatever its letter case.
std::string join_fixed_names(std::string path, std::initializer_list<std::string_view> names);
// The same for each name of a relative path whose names are separated by "/" or "\" (a path
// that the game names, such as Games\World of Warcraft); each separator becomes "/".
std::string join_fixed_path(std::string path, std::string_view relative);

// WTF/Account/<account>/SavedVariables/QuilbyLedger.lua files, newest first (stable).
std::vector<SavedFile> list_saved_files(const std::string& folder);
// The "## Version:" line of Interface/AddOns/QuilbyLedger/QuilbyLedger.toc.
std::optional<std::string> installed_addon_version(const std::string& folder);
// <folder>/Interface/AddOns/QuilbyLedger/SyncApp.lua, each name as it exists there.
std::string sync_app_file(const std::string& folder);
// The decimal number after the first occurrence of marker (see the rules in the source).
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view marker);

}  // namespace quilby::wow
