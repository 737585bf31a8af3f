/*
 * Reads whole files and rewrites existing ones in place through raw POSIX calls, retrying any read
 * or write that a signal interrupts; read_file_bytes returns the system's error text, while
 * overwrite_file reports only success or failure.
 */
#include "sync/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quilby {

std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    std::string bytes;
    struct stat st {};
    // The size is only a reservation hint; the loop reads until read returns 0, so a size that
    // differs from the content still yields all of it.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::system_category().message(err));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool overwrite_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write is resumed from done until every byte is out.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The result of close counts too, so a failed close turns a full write into false.
    return ::close(fd) == 0;
}

}  // namespace quilby
