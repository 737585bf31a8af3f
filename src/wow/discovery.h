// Finding the game's flavour folders: from the registry of each of the user's Wine prefixes,
// from the usual install folders on the prefixes' drives, or at a folder the user picked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wow/saved_files.h"

namespace quilby::wow {

// One flavour folder of a game install (its name is the flavour, e.g. "_forever_").
struct GameFolder {
    std::string path;
    std::string flavour;
    std::vector<SavedFile> files;              // newest first
    std::optional<std::string> addon_version;  // may be present and empty

    bool operator==(const GameFolder&) const = default;
};

// Every flavour folder found in the user's Wine prefixes ($WINEPREFIX, ~/.wine and the usual
// launchers' prefixes, each a computer of its own), most likely first; a folder whose path
// cannot be kept is passed over. Never fails.
std::vector<GameFolder> find_game_folders();

// The flavour folders at, above (up to four levels) or directly below root, most likely first;
// each path in the bytes that name the folder on disk.
std::vector<GameFolder> game_folders_in(const std::string& root);

// True when <folder>/WTF or else <folder>/Interface is a folder.
bool has_game_data_folder(const std::string& folder);

// The path's last component as text; empty for "/" or a path ending in "..".
std::string folder_name_text(std::string_view path);

// The name, fully lower-cased, contains "forever".
bool is_forever_name(std::string_view name);

// The first record whose flavour passes is_forever_name.
std::optional<GameFolder> first_forever_folder(std::vector<GameFolder> folders);

// Whether a found folder's path can be kept in the settings: only UTF-8 text can, any other
// bytes would come back as the text of another folder.
bool path_can_be_kept(std::string_view path);

// The find_game command's job on the blocking pool.
std::vector<GameFolder> find_game_job();

// An InstallPath value as registry data (type and raw bytes) turned into the path text it
// names: UTF-16 decoded, trailing NULs dropped, multi-string NULs as line feeds, no
// expansion, trailing separators dropped. Nothing for kinds other than the three string kinds.
std::optional<std::string> install_path_text(unsigned type, std::string_view data);

}  // namespace quilby::wow
