// Fixture game folders: the addon's saved files with chosen modification times.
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
std::string write_saved_file(const std::filesystem::path& folder, std::string_view account,
                             std::string_view bytes, std::uint64_t modified);

}  // namespace quilby::test
