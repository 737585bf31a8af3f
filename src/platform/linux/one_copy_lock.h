// A per-user lock file: one copy at a time also where starts cannot meet on a session bus.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quilby {

// <config>/app.quilby.sync/app.quilby.sync.lock, beside the settings it protects: the same
// place from every session, whatever its bus or runtime folder.
std::expected<std::filesystem::path, std::string> one_copy_lock_path();

// Takes the lock for the rest of the process's life: true when this process now holds it,
// false when another process does, an error ("<path>: <reason>") when there is no lock to take.
std::expected<bool, std::string> take_one_copy_lock();

}  // namespace quilby
