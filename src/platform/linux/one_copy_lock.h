// A per-user lock file: the one-copy check for when there is no session bus to meet on.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quilby {

// Where the lock lives: $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user's
// that no one else may write to, else the program's configuration folder.
std::expected<std::filesystem::path, std::string> one_copy_lock_path();

// Takes the lock for the rest of the process's life: true when this process now holds it,
// false when another process does, an error when there is no lock to take.
std::expected<bool, std::string> take_one_copy_lock();

}  // namespace quilby
