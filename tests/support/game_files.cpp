/*
 * Builds fixture files on disk: saved files with a chosen modification time, and a prefix whose c:
 * drive link leads into drive_c, where the game folder with its WTF folder lives.
 */
#include "support/game_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace quilby::test {

void set_mtime(const std::filesystem::path& path, std::uint64_t seconds) {
    // Access and modification times both get the given seconds with zero nanoseconds; flags 0 make
    // a symlink at path be followed.
    const timespec t{static_cast<time_t>(seconds), 0};
    const timespec times[2] = {t, t};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the time of " + path.string());
    }
}

std::string write_saved_file(const std::filesystem::path& folder, std::string_view account, std::string_view bytes,
                             std::uint64_t modified) {
    const auto path = folder / "WTF" / "Account" / account / "SavedVariables" / "QuilbyLedger.lua";
    write_file(path, bytes);
    set_mtime(path, modified);
    return path.string();
}

std::string make_prefix_with_game(const std::filesystem::path& prefix) {
    std::filesystem::create_directories(prefix / "drive_c/World of Warcraft/_forever_/WTF");
    std::filesystem::create_directories(prefix / "dosdevices");
    // The link target is relative, so the returned path resolves through it to drive_c wherever
    // the prefix lives.
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    write_file(prefix / "system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n");
    return (prefix / "dosdevices/c:/World of Warcraft/_forever_").string();
}

}  // namespace quilby::test
