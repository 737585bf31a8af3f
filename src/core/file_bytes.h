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
// result longer than limit means the file is longer, without it being read whole. Memory that
// cannot be had is a failure of the read.
std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::size_t limit);
// The same for a file that is wanted whole: one longer than limit fails without being read.
std::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t limit);

// Truncates an existing file and writes the bytes; never creates the file. False on failure.
bool overwrite_file(const std::string& path, std::string_view bytes);

}  // namespace quilby
