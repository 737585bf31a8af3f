// Whole-file reads and in-place rewrites for the game's files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quilby {

// The whole file, or the system's description of why it could not be read.
std::expected<std::string, std::string> read_file_bytes(const std::string& path);

// Truncates an existing file and writes the bytes; never creates the file. False on failure.
bool overwrite_file(const std::string& path, std::string_view bytes);

}  // namespace quilby
