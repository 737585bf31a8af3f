#include "support/loopback_browser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quilby::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    // A failed socket() and a failed connect() take the same path; the descriptor is closed only
    // when it was opened.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_reply(int fd, std::size_t limit) {
    std::string out;
    char buf[1024];
    // A negative descriptor reads nothing and returns empty, and each recv asks for at most the
    // bytes left under limit, so the result never exceeds limit.
    while (fd >= 0 && out.size() < limit) {
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::string visit(std::uint16_t port, std::string_view request, std::size_t limit) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would kill the
    // test process.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply = read_reply(fd, limit);
    ::close(fd);
    return reply;
}

bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // The probe socket is closed at once, so the port is free again after the check.
    if (fd >= 0) ::close(fd);
    return bound;
}

}  // namespace quilby::test
