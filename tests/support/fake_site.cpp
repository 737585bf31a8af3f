/*
 * Runs an httplib server on a background thread that answers each request from per-route scripts
 * kept in a shared, mutex-guarded State. serve() records the request and wakes waiters, choose()
 * picks a queued answer, the handler or the fallback, and serve() turns that answer into status,
 * headers and a body sent through a content provider so the body can be cut short. The constructor
 * binds and starts listening before it returns. The destructor sets stopping, wakes any paused
 * delay, stops the server and joins its thread, so routes may be scripted at any time in between.
 */
#include "support/fake_site.h"

#include <httplib.h>
#include <zlib.h>

#include <strings.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quilby::test {

namespace {

// The size check comes first, so strncasecmp never reads past the shorter view, and names of
// different length are never equal.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Compresses the whole input in one deflate call; window bits 15 plus 16 select the gzip header
// and trailer. The buffer is sized from deflateBound plus slack so Z_FINISH can complete in one
// pass, and anything but Z_STREAM_END throws.
std::string gzip(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    // Trimmed to the bytes written and the stream freed before the status check, so nothing leaks
    // when it throws.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// Headers httplib adds to a request on its own.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Script for one method and path: queued answers are used up one per request ahead of the handler,
// and the fallback answers only while no handler is set.
struct Route {
    std::deque<FakeResponse> queued;
    std::function<FakeResponse(const SiteRequest&)> handler;
    std::optional<FakeResponse> fallback;
};

}  // namespace

// Shared by the test thread and the server's worker threads; routes, requests and stopping are
// touched only under mutex, and changed is signalled both when a request is recorded and when the
// site stops.
struct FakeSite::State {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::string scheme;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    // Keyed by method and path; the path has no query, so targets that differ only in their query
    // share a route.
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<SiteRequest> requests;

    // Sleeps, but wakes when the site goes away so a long delay never holds up a test.
    void pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, d, [&] { return stopping; });
    }

    // The handler is copied out and called after the lock is released, so it may call on(),
    // queue() or requests() without deadlocking, and a slow handler never stops other requests
    // from being recorded.
    FakeResponse choose(const SiteRequest& request) {
        std::function<FakeResponse(const SiteRequest&)> handler;
        {
            std::lock_guard lock(mutex);
            auto it = routes.find({request.method, request.path});
            // Uses find rather than operator[], so an unscripted method and path answer 404
            // without creating a route.
            if (it == routes.end()) return FakeResponse{.status = 404};
            Route& route = it->second;
            if (!route.queued.empty()) {
                FakeResponse next = std::move(route.queued.front());
                route.queued.pop_front();
                return next;
            }
            if (!route.handler) return route.fallback.value_or(FakeResponse{.status = 404});
            handler = route.handler;
        }
        return handler(request);
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        // Recorded before an answer is chosen, so wait_for_requests sees the request while a
        // delayed answer is still pending.
        SiteRequest request{req.method, req.path, req.target, {}, req.body};
        // Leaves only what the client itself sent in the recorded headers.
        for (const auto& [name, value] : req.headers)
            if (!is_pseudo_header(name)) request.headers.emplace_back(name, value);
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        changed.notify_all();

        FakeResponse answer = choose(request);
        // Runs after recording, so a test can observe the request while the client still waits for
        // any response.
        if (answer.delay.count() > 0) pause(answer.delay);

        res.status = answer.status;
        std::string content_type = "text/plain";
        // Content-Type is held back from set_header and passed to set_content or the provider,
        // which set it themselves; when given twice, the last value wins.
        for (const auto& [name, value] : answer.headers) {
            if (same_name(name, "Content-Type"))
                content_type = value;
            else
                res.set_header(name.c_str(), value);
        }
        // Compressed before break_off_after is applied, so the cut counts compressed bytes. Shared
        // ownership keeps the body alive for the provider after serve() returns.
        auto body = std::make_shared<std::string>(answer.gzip ? gzip(answer.body) : answer.body);
        if (answer.gzip) res.set_header("Content-Encoding", "gzip");
        // Bytes actually sent: a 10-byte body with break_off_after 4 sends 4, with 50 sends all
        // 10, and without a break sends all 10.
        std::size_t sent = std::min(answer.break_off_after.value_or(body->size()), body->size());
        bool breaks = answer.break_off_after.has_value();
        auto stall = answer.stall;
        // An empty body without a break is set directly; an empty body with a break still goes
        // through the provider below.
        if (body->empty() && !breaks) {
            res.set_content("", content_type.c_str());
            return;
        }
        // A provider of known length keeps httplib from compressing or chunking on its own.
        res.set_content_provider(
            body->size(), content_type.c_str(),
            [this, body, sent, breaks, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // httplib asks for data from offset onward; each write is clamped to sent, so no
                // byte at or past the cut point goes out.
                if (offset < sent) return sink.write(body->data() + offset, std::min(length, sent - offset));
                // Past the cut point the stall keeps the connection open first, and pause()
                // returns early if the site is being destroyed.
                if (breaks) {
                    pause(stall);
                    return false;  // closes the connection short of Content-Length
                }
                return true;
            });
    }
};

// This Content-Type reaches the client through the Content-Type case in serve().
FakeResponse FakeResponse::json(std::string body, int status) {
    return FakeResponse{.status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

// Only status and Location are set; the body stays empty, so serve() answers it with set_content.
FakeResponse FakeResponse::redirect(int status, std::string location) {
    return FakeResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

std::optional<std::string> SiteRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

namespace {

// Throws before any thread is started when the server is invalid or no port is free, so a failed
// constructor leaves no thread behind.
void start(FakeSite::State& state) {
    auto& server = *state.server;
    if (!server.is_valid()) throw std::runtime_error("fake site: server cannot start");
    // Idle keep-alive connections are dropped after one second.
    server.set_keep_alive_timeout(1);
    auto serve = [&state](const httplib::Request& req, httplib::Response& res) { state.serve(req, res); };
    // The catch-all pattern sends every path of these six methods to serve(); exact routing by
    // method and path happens in choose().
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Patch(".*", serve);
    server.Delete(".*", serve);
    server.Options(".*", serve);
    // Binds loopback only on a port the system picks, so parallel tests do not collide.
    state.port = server.bind_to_any_port("127.0.0.1");
    if (state.port <= 0) throw std::runtime_error("fake site: no free port");
    // The server lives in State, which outlives this thread because the destructor joins it before
    // State is freed.
    state.thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() only works on a running server; the socket already listens, so this is short.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

FakeSite::FakeSite() : state_(std::make_unique<State>()) {
    state_->scheme = "http";
    state_->server = std::make_unique<httplib::Server>();
    start(*state_);
}

FakeSite::FakeSite(const std::string& cert_file, const std::string& key_file) : state_(std::make_unique<State>()) {
    state_->scheme = "https";
    state_->server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    start(*state_);
}

// Order matters: setting stopping and notifying wakes any pause() in a delay or stall so worker
// threads can finish, then stop() ends the accept loop and join waits for it before State goes.
FakeSite::~FakeSite() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeSite::base_url() const { return state_->scheme + "://127.0.0.1:" + std::to_string(state_->port); }

int FakeSite::port() const { return state_->port; }

// operator[] creates the route when absent; on() replaces an earlier fallback, and the fallback is
// used only while the route has no handler.
void FakeSite::on(const std::string& method, const std::string& path, FakeResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{method, path}].fallback = std::move(response);
}

void FakeSite::queue(const std::string& method, const std::string& path, std::vector<FakeResponse> responses) {
    std::lock_guard lock(state_->mutex);
    auto& queued = state_->routes[{method, path}].queued;
    // Appended behind answers already queued, so several queue() calls keep one combined order.
    for (auto& r : responses) queued.push_back(std::move(r));
}

void FakeSite::handle(const std::string& method, const std::string& path,
                      std::function<FakeResponse(const SiteRequest&)> handler) {
    std::lock_guard lock(state_->mutex);
    // Replaces any earlier handler; queued answers still come before it.
    state_->routes[{method, path}].handler = std::move(handler);
}

std::vector<SiteRequest> FakeSite::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so it stays valid while the server keeps recording.
    return state_->requests;
}

// Compares the path without its query, so a request to /a?x=1 counts for /a.
std::vector<SiteRequest> FakeSite::requests_to(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<SiteRequest> out;
    for (const auto& r : state_->requests)
        if (r.path == path) out.push_back(r);
    return out;
}

// Woken by serve() after each recording; n counts requests since the last clear_requests(), and an
// n of zero returns true at once.
bool FakeSite::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// Routes are untouched, so queued answers already used stay used.
void FakeSite::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

}  // namespace quilby::test
