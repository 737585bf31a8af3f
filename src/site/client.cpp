/*
 * Sends the program's HTTP requests to the site through libcurl and builds the site's base
 * address, page links and user-facing error messages. Agent::send drives one curl handle through
 * its own redirect loop. Each hop is checked against the allowed schemes and given only the time
 * still left of the overall budget. A Transfer is filled by the body and header callbacks, which
 * cap the body size and note whether a full header block arrived. Every new agent copies the
 * time-outs from a global guarded by a mutex. Answers with status 400 and above come back as
 * errors that still carry their answer.
 */
#include "site/client.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace quilby::site {

// Generated at build time from Mozilla's roots as Debian ships them (cmake/ca_bundle.cmake).
extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

namespace {

// The default body cap of 10 MiB, matching the text of the over-limit error in send; a caller's
// body_limit replaces it.
constexpr std::size_t kTextLimit = 10 * 1024 * 1024;
constexpr int kMaxRedirects = 5;

// Guards current_timeouts, which set_agent_timeouts writes and site_agent copies into each new
// Agent.
std::mutex timeouts_mutex;
Timeouts current_timeouts;

// Case-blind compare for header names. Lengths are compared first, so strncasecmp never reads past
// the shorter view; "content-type" matches "Content-Type".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One deleter for every curl resource type, chosen by overload, so CurlPtr frees each resource
// with its matching curl call.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// curl_global_init runs once per process, before the first easy handle; call_once makes concurrent
// first sends wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Copies one part of a parsed URL into a std::string and frees curl's copy; a part that is absent
// gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(url, part, &out, 0) != CURLUE_OK) return std::nullopt;
    CurlPtr<char> owned(out);
    return std::string(out);
}

// https anywhere; plain http only to this machine, as the site override allows.
std::optional<std::string> refuse_address(const std::string& address) {
    CurlPtr<CURLU> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return "not a valid address";
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return std::nullopt;
    return "address not allowed";
}

// Per-request state that both callbacks reach through their user pointer; send resets body,
// over_limit and headers_done before each hop.
struct Transfer {
    std::size_t limit = kTextLimit;
    bool cut_ok = false;  // reaching the limit cuts the body instead of failing the read
    bool over_limit = false;
    bool headers_done = false;
    std::string body;
};

// Appends only as much as fits under limit. With limit 10 and 8 bytes held, a 5-byte chunk appends
// 2, sets over_limit and returns 0. curl treats that short count as a write error and ends the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::size_t room = t.limit - t.body.size();
    if (n > room) {
        t.body.append(data, room);
        t.over_limit = true;
        return 0;  // stops the transfer
    }
    t.body.append(data, n);
    return n;
}

// Every header line, status line included, passes here. headers_done ends true only after the
// final block's empty line, so send can tell a response whose headers all arrived from one that
// broke off.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // A status line starts a header block, an empty line ends it; an interim 1xx block is
    // followed by the real one.
    if (line.starts_with("HTTP/"))
        t.headers_done = false;
    else if (line == "\r\n" || line == "\n")
        t.headers_done = true;
    return n;
}

// curl's text for the code, followed by the error buffer's more specific detail when curl wrote
// one.
std::string failure_text(CURLcode rc, const char* error_text) {
    std::string text = curl_easy_strerror(rc);
    if (error_text[0]) text += std::string(": ") + error_text;
    return text;
}

// Only these statuses make send follow a Location; any other 3xx is returned as an answer.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::expected<Answer, RequestError> Agent::send(const Request& request) const {
    global_init();
    const auto start = std::chrono::steady_clock::now();
    // Builds the error case with no Answer, which request_error_message turns into the
    // could-not-reach text.
    auto no_answer = [](std::string detail) { return std::unexpected(RequestError{std::nullopt, std::move(detail)}); };

    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return no_answer("cannot start a request");
    CURL* c = curl.get();

    // Method, url, body and headers are copied because redirects rewrite them hop by hop.
    std::string method = request.method;
    std::string url = request.url;
    std::optional<std::string> body = request.body;
    auto headers = request.headers;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    Transfer transfer;

    // Keeps curl from using signals, which matters because send is called from worker threads such
    // as the linking thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text.data());
    // curl copies string options, so this temporary string may end with the statement.
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Redirects are followed by the loop below instead, so each new address passes refuse_address
    // and the time budget before it is fetched.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy together with a no-proxy list of "*" makes curl ignore proxy settings from
    // the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Cookies live in this handle only, across the redirects of this one request.
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    // Only the carried roots: no CA file or folder of the system.
    curl_blob roots{const_cast<unsigned char*>(kCaBundle), kCaBundleSize, CURL_BLOB_NOCOPY};
    // CURL_BLOB_NOCOPY makes curl read kCaBundle in place; the bundle is a static array that lives
    // for the whole program.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
    // Both the peer certificate and the host name are checked; 2 is the setting that checks the
    // name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // With a caller limit, reaching it is no error, and the cut body is kept as the answer.
    if (request.body_limit) {
        transfer.limit = *request.body_limit;
        transfer.cut_ok = true;
    }

    // redirects counts the hops already followed. With kMaxRedirects 5, five redirects are
    // followed; a sixth redirect status fails with "too many redirects", so at most six requests
    // go out.
    for (int redirects = 0;; ++redirects) {
        if (auto refused = refuse_address(url)) return no_answer(*refused);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The overall time-out spans all hops. With 60 s overall and 45 s spent, this hop gets 15
        // s in total and at most 15 s to connect, even though connect alone allows 30 s.
        auto left = timeouts_.overall - elapsed;
        if (left.count() <= 0) return no_answer("timed out");
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(left, timeouts_.connect).count()));
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());

        // Cleared on each hop so a custom verb from an earlier hop does not carry over.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
        if (method == "GET") {
            // Forget a body of an earlier hop before switching back to GET.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            // The size is set before the data so curl does not measure the body with strlen, which
            // lets bodies contain zero bytes; an absent body goes as an empty POST.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
            // Any other verb uses the POST setup with the verb replaced; for example, "PUT" sends
            // the body under a PUT request line.
            if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // The list is rebuilt on each hop because redirects may have removed headers; header_list
        // frees it at the end of the iteration, after the perform that used it.
        curl_slist* list = nullptr;
        bool has_content_type = false;
        for (const auto& [name, value] : headers) {
            has_content_type = has_content_type || same_name(name, "Content-Type");
            list = curl_slist_append(list, (name + ": " + value).c_str());
        }
        // The body goes as the caller made it: no form type of curl's own, no 100-continue wait.
        if (method != "GET" && !has_content_type) list = curl_slist_append(list, "Content-Type:");
        list = curl_slist_append(list, "Expect:");
        CurlPtr<curl_slist> header_list(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

        // Reset on each hop so a redirect's body and flags do not leak into the next read.
        transfer.body.clear();
        transfer.over_limit = false;
        transfer.headers_done = false;
        error_text[0] = '\0';
        CURLcode rc = curl_easy_perform(c);

        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // Without a complete final header block, or with only an interim status, there is no
        // answer to give. A body that broke off after the headers still counts as an answer, with
        // a read error below.
        if (!transfer.headers_done || status < 200) {
            return no_answer(failure_text(rc, error_text.data()));
        }

        char* next = nullptr;
        // A redirect status without a usable Location falls through and is returned as an answer.
        if (is_redirect(status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
            if (redirects == kMaxRedirects) return no_answer("too many redirects");
            url = next;
            // Authorization is dropped on every redirect, whatever the new host.
            std::erase_if(headers, [](const auto& h) { return same_name(h.first, "Authorization"); });
            // A 303 always turns into a GET without a body, and a 301 or 302 does so after a POST;
            // 307 and 308 keep the method and the body.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
                std::erase_if(headers, [](const auto& h) {
                    return same_name(h.first, "Content-Type") || same_name(h.first, "Content-Length");
                });
            }
            continue;
        }

        Answer answer{status, {}};
        // A cut body is accepted only when the caller set a limit; with the default 10 MiB cap it
        // becomes a read error instead.
        if (rc == CURLE_OK || (transfer.over_limit && transfer.cut_ok)) {
            answer.body = std::move(transfer.body);
        } else if (transfer.over_limit) {
            answer.body = std::unexpected(std::string("the answer is longer than 10 MiB"));
        } else {
            answer.body = std::unexpected(failure_text(rc, error_text.data()));
        }
        // The error keeps the whole answer so request_error_message can read the site's own error
        // text from its body.
        if (status >= 400) {
            std::string detail = "status " + std::to_string(status);
            return std::unexpected(RequestError{std::move(answer), std::move(detail)});
        }
        return answer;
    }
}

// Copies the time-outs under the lock, so a later set_agent_timeouts does not change an agent
// already made.
Agent site_agent() {
    std::lock_guard lock(timeouts_mutex);
    return Agent(current_timeouts);
}

void set_agent_timeouts(Timeouts timeouts) {
    std::lock_guard lock(timeouts_mutex);
    current_timeouts = timeouts;
}

std::expected<std::string, std::string> body_text(const Answer& answer) {
    // A read error passes through unchanged.
    if (!answer.body) return std::unexpected(answer.body.error());
    return text::lossy_utf8(*answer.body);
}

namespace {

// The rest of a local http address after its host: nothing, one "/", or ":" with digits
// (possibly none) and any number of trailing slashes.
bool local_rest_fits(std::string_view rest) {
    // "" and "/" fit; ":8080//" fits once the slashes are stripped; ":" fits with an empty port;
    // "/x" and ":80/x" do not.
    if (rest.empty() || rest == "/") return true;
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return std::all_of(rest.begin(), rest.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool accepted_site(std::string_view value) {
    if (value.starts_with("https://")) return true;
    for (std::string_view prefix : {"http://127.0.0.1", "http://localhost"})
        if (value.starts_with(prefix) && local_rest_fits(value.substr(prefix.size()))) return true;
    return false;
}

// request_error_message uses this error field only when it reads as non-empty text.
struct ErrorBody {
    std::string error;
};

const json::Record<ErrorBody>& error_body_record() {
    static const json::Record<ErrorBody> record{
        "ErrorBody", {json::field("error", json::Presence::Defaulted, &ErrorBody::error, json::as_string)}};
    return record;
}

// The only paths open_site_page opens; the tray's "page:" ids must name one of them exactly, with
// no trailing slash or query.
constexpr std::array<std::string_view, 10> kSitePages = {
    "/ledger", "/account", "/addon",  "/privacy", "/ledger/auctions",
    "/market", "/deals",   "/movers", "/alerts",  "/watchlist",
};

}  // namespace

std::string site_base_url() {
    const char* raw = std::getenv("QUILBY_SITE");
    if (!raw || !text::is_valid_utf8(raw) || !accepted_site(raw)) return std::string(kBuiltInBaseUrl);
    std::string value = raw;
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

std::string request_error_message(const RequestError& error) {
    if (error.no_answer()) return "Could not reach " + std::string(kDomain) + ". Check your internet connection.";
    // An unreadable body leaves text empty and json::read fails on it, so the status-number
    // message is used.
    std::string text = body_text(*error.error_status).value_or("");
    auto body = json::read(text, error_body_record());
    if (body && !body->error.empty()) return body->error;
    return std::string(kDomain) + " answered with error " + std::to_string(error.status()) + ".";
}

std::string unreadable_answer_message() {
    return std::string(kDomain) + " sent an answer this app did not understand.";
}

void open_site_page(BrowserOpener& opener, std::string_view path) {
    // Exact match against kSitePages; the base address is read from the environment on each call.
    if (std::find(kSitePages.begin(), kSitePages.end(), path) == kSitePages.end()) return;
    opener.open_url_no_wait(site_base_url() + std::string(path));
}

}  // namespace quilby::site
