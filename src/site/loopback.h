// Browser linking's side of the loopback: the listener on 127.0.0.1 that waits for the browser
// to come back to /done with the one-time code, the two replies, and the query decoding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "site/linking.h"

namespace quilby::site {

// A query value: %XX and + decoded, a stray % kept, the bytes read as lossy UTF-8.
std::string form_decode(std::string_view value);

// "{base}/link?challenge=..&port=..&state=..&name=.." with the device name percent-encoded.
std::string link_page_url(std::string_view base, std::string_view challenge, std::uint16_t port, std::string_view state,
                          std::string_view device);

// The decoded code when the request's first line targets /done with a well-formed query that
// carries a code and this state; nothing for any other request.
std::optional<std::string> done_code(std::string_view request, std::string_view state);

// The whole response: 200 with the "linked" page, or 404 "Not found".
std::string loopback_reply(bool found);

// A socket descriptor, closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// The listening socket of one attempt: 127.0.0.1, a port the system picks, non-blocking.
class Listener {
public:
    // The listener, or the attempt's message: "Could not open a local port for linking. ..."
    // or the system's text when it cannot be made non-blocking or its port cannot be read.
    static std::expected<Listener, std::string> open();
    std::uint16_t port() const { return port_; }
    int fd() const { return socket_.fd(); }

private:
    Listener(Socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}
    Socket socket_;
    std::uint16_t port_ = 0;
};

// The connection that brought the right request (left open until the token request has its
// outcome), with the decoded code.
struct DoneVisit {
    Socket connection;
    std::string code;
};

// Serves connections until the right request comes (answered with the "linked" page); every
// other request gets 404. Ends with "Linking was cancelled.", "Linking ran out of time. Try
// again." (more than timings.browser_limit after start) or "Linking failed: {error}".
std::expected<DoneVisit, std::string> wait_for_done(const Listener& listener, std::string_view state,
                                                    const std::atomic<bool>& cancel,
                                                    std::chrono::steady_clock::time_point start,
                                                    const LinkTimings& timings);

}  // namespace quilby::site
