/*
 * Reads and rewrites files with raw POSIX calls, reporting each failure as the system's error
 * text. Both public readers share read_bytes, which opens without blocking, treats anything but a
 * regular file as missing and reads at most limit + 1 bytes. The whole-file form also fails when
 * the size, checked before or after reading, exceeds limit. overwrite_file only truncates and
 * rewrites a file that already exists.
 */
#include "core/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>

namespace quilby {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

std::expected<std::string, std::string> read_bytes(const std::string& path, std::size_t limit, bool whole) {
    // Non-blocking, so that a pipe in the game's folder cannot hold the caller (and whatever
    // lock it holds) until some writer appears.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // A pipe, device or folder gets the same text as a missing file.
        return std::unexpected(system_text(ENOENT));
    }
    // A sparse file can claim any size without taking any room on the disk.
    if (whole && static_cast<std::uintmax_t>(st.st_size) > limit) {
        ::close(fd);
        return std::unexpected(system_text(EFBIG));
    }
    // One byte past limit shows that the file is longer: with limit 10, an 11-byte result says so
    // without reading further.
    const std::size_t most = limit + 1;
    std::string bytes;
    try {
        // The reservation is capped at most, so a large claimed size cannot make it reserve more
        // than limit + 1 bytes.
        if (st.st_size > 0) bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), most));
        char buffer[1 << 16];
        while (bytes.size() < most) {
            const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most - bytes.size()));
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                // errno is saved first because close may change it.
                const int err = errno;
                ::close(fd);
                return std::unexpected(system_text(err));
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return std::unexpected(system_text(ENOMEM));
    }
    ::close(fd);
    // It grew while it was read.
    if (whole && bytes.size() > limit) return std::unexpected(system_text(EFBIG));
    return bytes;
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::size_t limit) {
    return read_bytes(path, limit, false);
}

std::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t limit) {
    return read_bytes(path, limit, true);
}

bool overwrite_file(const std::string& path, std::string_view bytes) {
    // Without O_CREAT, a missing file fails here instead of being created.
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
    // The result of close decides success, so an error that is reported only at close is not lost.
    return ::close(fd) == 0;
}

}  // namespace quilby
