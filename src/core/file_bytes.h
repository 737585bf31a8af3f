// Whole-file reads and in-place rewrites for the game's files and the settings file.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quilby {

// A file of the game's folders or the settings: its bytes, or the system's description of why
// it could not be read. Anything but a regular file (a pipe, a device, a socket, a folder)
// counts as missing, and opening never waits for a writer. At most limit + 1 bytes are read: a
// result longer than limit means the file is longer, without it being read whole.
std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::size_t limit);
// The same, read whole however long it is.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

// Truncates an existing file and writes the bytes; never creates the file. False on failure.
bool overwrite_file(const std::string& path, std::string_view bytes);

}  // namespace quilby
