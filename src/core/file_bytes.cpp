#include "core/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace quilby {

std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::size_t limit) {
    // Non-blocking, so that a pipe in the game's folder cannot hold the caller (and whatever
    // lock it holds) until some writer appears.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::system_category().message(ENOENT));
    }
    const std::size_t most = limit + 1;
    std::string bytes;
    if (st.st_size > 0) bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), most));
    char buffer[1 << 16];
    while (bytes.size() < most) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most - bytes.size()));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::system_category().message(err));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    return read_file_bytes(path, std::numeric_limits<std::size_t>::max() - 1);
}

bool overwrite_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace quilby
