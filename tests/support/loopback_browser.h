// The test's side of a loopback HTTP exchange: a plain TCP client on 127.0.0.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilby::test {

// A connected socket, or -1 (with a test failure added).
int connect_loopback(std::uint16_t port);
// Reads until the peer closes, or until limit bytes came.
std::string read_reply(int fd, std::size_t limit = SIZE_MAX);
// Connects, sends the request, reads the reply (at most limit bytes) and closes.
std::string visit(std::uint16_t port, std::string_view request, std::size_t limit = SIZE_MAX);
// True when a new socket can bind 127.0.0.1:port (without SO_REUSEADDR).
bool port_is_free(std::uint16_t port);

}  // namespace quilby::test
