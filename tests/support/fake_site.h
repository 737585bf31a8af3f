// A scriptable HTTP site on 127.0.0.1 for tests that talk to the site.
//
//   FakeSite site;                                   // listening on a free port until destroyed
//   setenv("QUILBY_SITE", site.base_url().c_str(), 1);
//   site.on("GET", "/api/prices", FakeResponse::json(R"({"a":1})"));
//   site.queue("POST", "/api/upload", {FakeResponse{.status = 202}, FakeResponse{.status = 200}});
//   ... code under test ...
//   ASSERT_TRUE(site.wait_for_requests(2));
//   EXPECT_EQ(site.requests()[0].header("Authorization"), "Bearer qbk_x");
//
// Answers are chosen per method and path (the path without its query): first the queued
// answers of that route, one per request, in order; then its handler; then its default
// answer; otherwise 404 with an empty body. The body is sent exactly as scripted (the server
// never compresses on its own). Every request is recorded, answered or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilby::test {

struct FakeResponse {
    int status = 200;
    std::string body{};
    // Sent as given; "Content-Type" defaults to "text/plain" when absent.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Wait before sending anything (cut short when the site is destroyed).
    std::chrono::milliseconds delay{0};
    // Send the body gzip-compressed with "Content-Encoding: gzip".
    bool gzip = false;
    // Declare the full Content-Length but send only this many body bytes, wait `stall`,
    // then close the connection.
    std::optional<std::size_t> break_off_after{};
    std::chrono::milliseconds stall{0};

    static FakeResponse json(std::string body, int status = 200);
    static FakeResponse redirect(int status, std::string location);
};

struct SiteRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path with query, as the client sent it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First value of a header (names compare without letter case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

class FakeSite {
public:
    // Plain HTTP.
    FakeSite();
    // HTTPS with a PEM certificate and key file; base_url() then starts with "https://".
    FakeSite(const std::string& cert_file, const std::string& key_file);
    ~FakeSite();
    FakeSite(const FakeSite&) = delete;
    FakeSite& operator=(const FakeSite&) = delete;

    // "http://127.0.0.1:<port>" (no trailing "/").
    std::string base_url() const;
    int port() const;

    // The default answer of a route, given every time its queue is empty.
    void on(const std::string& method, const std::string& path, FakeResponse response);
    // Answers given once each, in order, before the route's handler or default answer.
    void queue(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);
    // Logic for a route; called on a server thread.
    void handle(const std::string& method, const std::string& path,
                std::function<FakeResponse(const SiteRequest&)> handler);

    std::vector<SiteRequest> requests() const;
    std::vector<SiteRequest> requests_to(const std::string& path) const;
    // True once at least n requests arrived in all, false after the timeout.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_requests();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quilby::test
