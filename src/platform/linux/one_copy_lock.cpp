#include "platform/linux/one_copy_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/xdg.h"

namespace quilby {
namespace {

constexpr const char* kFolderName = "app.quilby.sync";
constexpr const char* kFileName = "app.quilby.sync.lock";

}  // namespace

std::expected<std::filesystem::path, std::string> one_copy_lock_path() {
    auto config = xdg_config_home();
    if (!config) return std::unexpected(config.error());
    return *config / kFolderName / kFileName;
}

std::expected<bool, std::string> take_one_copy_lock() {
    auto path = one_copy_lock_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    // Close-on-exec: a program we start (the browser opener) must not keep the lock after we end.
    const int fd = open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(path->string() + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) return false;
        return std::unexpected(path->string() + ": " + std::strerror(error));
    }
    // Never closed: the lock lasts as long as the process.
    return true;
}

}  // namespace quilby
