#include "site/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.h"

namespace quilby::site {

namespace {

// Sent only for the matching /done visit; loopback_reply puts its length into Content-Length.
constexpr std::string_view kLinkedPage =
    "<!doctype html>"
    "<meta charset=utf-8>"
    "<title>quilby Sync</title>"
    "<body style=\"font:16px system-ui;background:#0f1512;color:#e9e6d8;display:grid;"
    "place-items:center;height:100vh;margin:0\">"
    "<div style=\"text-align:center\">"
    "<h1 style=\"color:#d4a44c;font-size:22px\">This computer is linked</h1>"
    "<p>You can close this tab and go back to quilby Sync.</p>"
    "</div>";

constexpr std::string_view kNotFound = "Not found";
// The whole request must fit in one read of this many bytes; only its first line is looked at.
constexpr std::size_t kMaxRequest = 4096;

std::string system_text(int error) { return std::system_category().message(error); }

// The value of one hex digit in either case, or -1 so form_decode can leave a bad escape as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request line's second white-space-separated token.
std::optional<std::string_view> request_target(std::string_view line) {
    // Splits on white space one scalar at a time. For "GET /done?x=1 HTTP/1.1" the tokens are GET,
    // /done?x=1 and HTTP/1.1, and the second is returned; a line with fewer than two tokens has no
    // target.
    std::vector<std::string_view> tokens;
    std::size_t token_start = std::string_view::npos;
    text::for_each_scalar(line, [&](char32_t c, std::size_t offset, std::size_t) {
        if (text::is_white_space(c)) {
            if (token_start != std::string_view::npos) {
                tokens.push_back(line.substr(token_start, offset - token_start));
                token_start = std::string_view::npos;
            }
        } else if (token_start == std::string_view::npos) {
            token_start = offset;
        }
    });
    if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
    if (tokens.size() < 2) return std::nullopt;
    return tokens[1];
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop sends the rest and retries on EINTR.
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the browser went away: only this connection is lost
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads the one request of a connection and answers it; the code when it was the right one.
std::optional<std::string> serve(const Socket& connection, std::string_view state,
                                 std::chrono::milliseconds read_timeout) {
    const int fd = connection.fd();
    // The read below must block until the time-out, so O_NONBLOCK is cleared in case it is set.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A zero time-out would mean none at all.
    const auto wait = std::max(read_timeout, std::chrono::milliseconds(1));
    timeval tv{};
    // 5000 ms gives 5 s and 0 µs; 1500 ms gives 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    char buf[kMaxRequest];
    // A single recv: a request split over two packets is judged by its first part only. A failed
    // or timed-out read counts as empty, which done_code rejects, so the browser gets a 404.
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0) got = 0;
    auto code = done_code(std::string_view(buf, static_cast<std::size_t>(got)), state);
    write_all(fd, loopback_reply(code.has_value()));
    return code;
}

}  // namespace

// "%41" becomes "A" and "+" becomes a space; "%4" or "%zz" stay as written.
std::string form_decode(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else if (c == '+') {
            bytes += ' ';
        } else {
            bytes += c;
        }
    }
    return text::lossy_utf8(bytes);
}

std::string link_page_url(std::string_view base, std::string_view challenge, std::uint16_t port, std::string_view state,
                          std::string_view device) {
    // The predicate picks out the unreserved ASCII characters, so the encoded name sits in the
    // query as one value.
    const std::string name = text::percent_encode(device, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
    std::string url(base);
    // challenge and state are added as they are, without encoding.
    url += "/link?challenge=";
    url += challenge;
    url += "&port=" + std::to_string(port);
    url += "&state=";
    url += state;
    url += "&name=" + name;
    return url;
}

// The first line is cut at the first LF and a trailing CR dropped; a request without an LF is
// taken whole as its line.
std::optional<std::string> done_code(std::string_view request, std::string_view state) {
    const std::string text = text::lossy_utf8(request);
    if (text.empty()) return std::nullopt;
    std::string_view line(text);
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const auto target = request_target(line);
    constexpr std::string_view kDone = "/done?";
    // The target must start with "/done?", so "/done" alone or "/other" gives no code.
    if (!target || !target->starts_with(kDone)) return std::nullopt;

    std::optional<std::string_view> found_state;
    std::optional<std::string_view> found_code;
    std::string_view query = target->substr(kDone.size());
    // Each piece between "&" signs needs an "=". "state=ab&code=xy" gives both values, while
    // "state=ab&x" rejects the whole visit. A repeated key keeps its last value, and an empty
    // query fails because its one piece has no "=".
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = piece.substr(0, eq);
        if (key == "state") found_state = piece.substr(eq + 1);
        if (key == "code") found_code = piece.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // The state is compared after decoding, and the code is returned decoded too.
    if (!found_state || !found_code || form_decode(*found_state) != state) return std::nullopt;
    return form_decode(*found_code);
}

std::string loopback_reply(bool found) {
    const std::string_view body = found ? kLinkedPage : kNotFound;
    // Connection: close and an exact Content-Length let the browser show the page as soon as the
    // bytes arrive.
    std::string out = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// Closes any descriptor this socket held, then takes the other's, leaving the other at -1; a move
// onto itself does nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it; this Socket then closes nothing.
int Socket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::expected<Listener, std::string> Listener::open() {
    const std::string no_port = "Could not open a local port for linking. Use Link with a code instead.";
    // Close-on-exec, so the browser that we start never holds the port.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::unexpected(no_port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, read back below with getsockname; binding to
    // loopback keeps other machines from connecting.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(socket.fd(), 128) != 0) {
        return std::unexpected(no_port);
    }
    // Non-blocking, so accept4 returns EAGAIN at once when nobody has connected and the loop can
    // check cancel and the time limit.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(system_text(errno));
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return std::unexpected(system_text(errno));
    }
    return Listener(std::move(socket), ntohs(bound.sin_port));
}

std::expected<DoneVisit, std::string> wait_for_done(const Listener& listener, std::string_view state,
                                                    const std::atomic<bool>& cancel,
                                                    std::chrono::steady_clock::time_point start,
                                                    const LinkTimings& timings) {
    for (;;) {
        // Cancel and the time limit are checked before each accept. With the default 150 ms sleep,
        // a cancel is seen within about that time when nobody connects, or after one read time-out
        // while a connection is being served.
        if (cancel.load()) return std::unexpected("Linking was cancelled.");
        if (std::chrono::steady_clock::now() - start > timings.browser_limit) {
            return std::unexpected("Linking ran out of time. Try again.");
        }
        Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.fd() < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                std::this_thread::sleep_for(timings.accept_interval);
                continue;
            }
            // A connection that broke off before it was taken, or a signal: only that try is lost.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            return std::unexpected("Linking failed: " + system_text(error));
        }
        // A visit without the right state or code was already answered with 404, and its socket
        // closes at the end of this pass before the loop waits again.
        if (auto code = serve(connection, state, timings.read_timeout)) {
            return DoneVisit{std::move(connection), std::move(*code)};
        }
    }
}

}  // namespace quilby::site
