// Fixture game folders: the addon's saved files with chosen modification times, and a Wine
// prefix with the game installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quilby::test {

// Sets a file's (or folder's) modification time, in whole seconds since 1970; throws on failure.
void set_mtime(const std::filesystem::path& path, std::uint64_t seconds);

// Writes <folder>/WTF/Account/<account>/SavedVariables/QuilbyLedger.lua, last written at
// `modified`; returns its path.
std::string write_saved_file(const std::filesystem::path& folder, std::string_view account, std::string_view bytes,
                             std::uint64_t modified);

// A Wine prefix as Wine lays it out (system.reg, dosdevices/c: linked to ../drive_c) with the
// game's Forever folder, holding WTF, at C:\World of Warcraft\_forever_. Returns that folder as
// the game search names it: <prefix>/dosdevices/c:/World of Warcraft/_forever_.
std::string make_prefix_with_game(const std::filesystem::path& prefix);

}  // namespace quilby::test
