// The site client: one agent per request, the base address, and the user messages for
// failed requests and unreadable answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "platform/app_handle.h"

namespace quilby::site {

inline constexpr std::string_view kDomain = "quilby.app";
inline constexpr std::string_view kBuiltInBaseUrl = "https://quilby.app";
inline constexpr std::string_view kUserAgent = "quilby-uploader/0.3.0";

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Authorization", "Bearer ..."}
    std::optional<std::string> body{};                           // sent as is; set Content-Type in headers
    // When set, at most this many bytes of the body are read and the rest is dropped without
    // error (the body is then cut, not a read error); used by the addon download.
    std::optional<std::size_t> body_limit{};
};

// A response whose status line and headers arrived. The body is read to its end; a body that
// broke off, ran past the overall time-out or is longer than 10 MiB is a read error.
struct Answer {
    long status = 0;
    std::expected<std::string, std::string> body{};  // raw bytes
};

// A request that failed: no answer at all, or an HTTP error status (400 and above), whose
// answer can still be read.
struct RequestError {
    std::optional<Answer> error_status;  // absent: no answer
    std::string detail;                  // the client's own description, never shown as is
    bool no_answer() const { return !error_status.has_value(); }
    long status() const { return error_status ? error_status->status : 0; }
};

struct Timeouts {
    std::chrono::milliseconds overall{60'000};
    std::chrono::milliseconds connect{30'000};
};

class Agent {
public:
    explicit Agent(Timeouts timeouts) : timeouts_(timeouts) {}
    // An answer (status below 400 after redirects) or the failure.
    std::expected<Answer, RequestError> send(const Request& request) const;

private:
    Timeouts timeouts_;
};

// A new agent with the program's settings (user agent, time-outs, no proxy, gzip, own
// redirect loop, carried root certificates).
Agent site_agent();
// Tests shorten the time-outs; the defaults are 60 s overall and 30 s to connect.
void set_agent_timeouts(Timeouts timeouts);

// Body as text: lossy UTF-8, or the read error.
std::expected<std::string, std::string> body_text(const Answer& answer);

// Body as one JSON value of a record type, by the strict rules.
template <class T>
std::expected<T, std::string> read_answer(const Answer& answer, const json::Record<T>& record) {
    if (!answer.body) return std::unexpected(answer.body.error());
    return json::read(*answer.body, record);
}

// QUILBY_SITE when it is an accepted address, else the built-in address; never ends in "/".
std::string site_base_url();

// "Could not reach quilby.app. ...", the site's own error text, or "quilby.app answered with error N."
std::string request_error_message(const RequestError& error);

// "quilby.app sent an answer this app did not understand."
std::string unreadable_answer_message();

// Opens one of the ten allowed site pages; any other path does nothing.
void open_site_page(BrowserOpener& opener, std::string_view path);

}  // namespace quilby::site
