/*
 * Runs the site agent against a local FakeSite. Each test sets canned responses with on() or
 * handle(), sends Requests through site_agent().send(), and then checks two things: the returned
 * Answer or RequestError, and the requests the fake site recorded. gtest makes a new fixture for
 * each test, so each test gets its own FakeSite. TearDown puts back default Timeouts, because
 * set_agent_timeouts changes state that every later agent call shares. Further tests cover the
 * helpers request_error_message, read_answer, site_base_url (driven by QUILBY_SITE) and
 * open_site_page.
 */
#include "site/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/fake_site.h"

namespace quilby::site {
namespace {

using test::FakeResponse;
using test::FakeSite;

// Every failure where no answer arrived gives this same text, so tests compare against it rather
// than against the error's detail.
const std::string kNoAnswer = "Could not reach quilby.app. Check your internet connection.";

class SiteClient : public ::testing::Test {
protected:
    // A test that shortens the time-outs would otherwise slow or break the tests after it;
    // Timeouts{} stands for the default set.
    void TearDown() override { set_agent_timeouts(Timeouts{}); }

    std::expected<Answer, RequestError> get(const std::string& path,
                                            std::vector<std::pair<std::string, std::string>> headers = {}) {
        return site_agent().send(
            Request{.method = "GET", .url = site.base_url() + path, .headers = std::move(headers)});
    }

    FakeSite site;
};

// Four requests go out in order: a plain GET, a GET with its own Accept and User-Agent, a 2 MiB
// POST with a content type, and a POST with no headers. The recorded list is then checked index by
// index.
TEST_F(SiteClient, SendsTheAgentHeadersAndTheCallerWins) {
    site.on("GET", "/a", FakeResponse{.body = "ok", .headers = {{"Set-Cookie", "sid=1; Path=/"}}});
    site.on("POST", "/p", FakeResponse{.body = "posted"});

    auto plain = get("/a?x=1");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(body_text(*plain), "ok");
    auto own = get("/a", {{"Accept", "application/json"}, {"User-Agent", "other"}});
    ASSERT_TRUE(own.has_value());
    // The body is 2 * 1024 * 1024 = 2,097,152 bytes, a size at which libcurl can add an Expect
    // header on its own; the check on seen[2] requires it to be absent.
    auto posted = site_agent().send(Request{.method = "POST",
                                            .url = site.base_url() + "/p",
                                            .headers = {{"Content-Type", "text/plain"}},
                                            .body = std::string(2 * 1024 * 1024, 'L')});
    ASSERT_TRUE(posted.has_value());
    auto bare = site_agent().send(Request{.method = "POST", .url = site.base_url() + "/p", .body = "raw"});
    ASSERT_TRUE(bare.has_value());

    auto seen = site.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/a?x=1");
    // These are the defaults the agent adds when the caller gives none. Host carries the port the
    // fake site listens on.
    EXPECT_EQ(seen[0].header("User-Agent"), "quilby-uploader/0.3.0");
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(site.port()));
    // The cookie of the first answer never reaches a later request.
    EXPECT_EQ(seen[1].header("Cookie"), std::nullopt);
    // A header the caller sets replaces the agent's default of the same name.
    EXPECT_EQ(seen[1].header("Accept"), "application/json");
    EXPECT_EQ(seen[1].header("User-Agent"), "other");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].header("Content-Type"), "text/plain");
    EXPECT_EQ(seen[2].body, std::string(2 * 1024 * 1024, 'L'));
    EXPECT_EQ(seen[2].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[3].body, "raw");
    EXPECT_EQ(seen[3].header("Content-Type"), std::nullopt);
}

TEST_F(SiteClient, GzipAnswersAreUnpacked) {
    // 3000 repeated characters compress well, and the answer must hold the exact original text
    // after unpacking.
    std::string text = "{\"error\":\"" + std::string(3000, 'z') + "\"}";
    site.on("GET", "/z", FakeResponse{.status = 200, .body = text, .gzip = true});
    auto answer = get("/z");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, text);
}

// /r1 through /r6 each redirect to the next number, and /r7 answers. Starting at /r2 takes five
// hops (r2→r3→r4→r5→r6→r7), which is six requests, and succeeds. Starting at /r1 needs six hops
// and fails as a no-answer.
TEST_F(SiteClient, FollowsFiveRedirectsButNotSix) {
    for (int i = 1; i <= 6; ++i)
        site.on("GET", "/r" + std::to_string(i), FakeResponse::redirect(302, "/r" + std::to_string(i + 1)));
    site.on("GET", "/r7", FakeResponse{.body = "end"});

    auto five = get("/r2", {{"Authorization", "Bearer qbk_secret"}});
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(five->body, "end");
    auto hops = site.requests();
    ASSERT_EQ(hops.size(), 6u);
    // Authorization goes only with the first request; no request made after a redirect carries it.
    EXPECT_EQ(hops[0].header("Authorization"), "Bearer qbk_secret");
    for (std::size_t i = 1; i < hops.size(); ++i) EXPECT_EQ(hops[i].header("Authorization"), std::nullopt) << i;

    auto six = get("/r1");
    ASSERT_FALSE(six.has_value());
    EXPECT_TRUE(six.error().no_answer());
    EXPECT_EQ(request_error_message(six.error()), kNoAnswer);
}

// A JSON POST to /from is redirected to an absolute URL on a second site. 301, 302 and 303 turn it
// into a GET without a body or Content-Type; 307 and 308 repeat the POST with its body and
// Content-Type.
TEST_F(SiteClient, RedirectMethodRules) {
    struct Case {
        int status;
        std::string method_after;
        std::string body_after;
    };
    const Case cases[] = {
        {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{}"}, {308, "POST", "{}"}};
    FakeSite other;  // redirects may lead to another site, given absolutely
    other.on("GET", "/to", FakeResponse{.body = "got"});
    other.on("POST", "/to", FakeResponse{.body = "posted"});
    for (const Case& c : cases) {
        site.on("POST", "/from", FakeResponse::redirect(c.status, other.base_url() + "/to"));
        // Clearing the second site's log each round leaves exactly the one request made for this
        // status.
        other.clear_requests();
        auto answer = site_agent().send(Request{.method = "POST",
                                                .url = site.base_url() + "/from",
                                                .headers = {{"Content-Type", "application/json"}},
                                                .body = "{}"});
        ASSERT_TRUE(answer.has_value()) << c.status;
        auto seen = other.requests();
        ASSERT_EQ(seen.size(), 1u) << c.status;
        EXPECT_EQ(seen[0].method, c.method_after) << c.status;
        EXPECT_EQ(seen[0].body, c.body_after) << c.status;
        EXPECT_EQ(seen[0].header("Content-Type").has_value(), c.method_after == "POST") << c.status;
    }
    // A GET stays a GET after 301 and 302, and a redirect without Location is the answer.
    site.on("GET", "/moved", FakeResponse::redirect(301, "/to-here"));
    site.on("GET", "/to-here", FakeResponse{.body = "here"});
    site.on("GET", "/nowhere", FakeResponse{.status = 302, .body = "stay"});
    EXPECT_EQ(get("/moved")->body, "here");
    auto stay = get("/nowhere");
    ASSERT_TRUE(stay.has_value());
    // A Location-less redirect comes back as a successful Answer holding the redirect status, not
    // as a RequestError.
    EXPECT_EQ(stay->status, 302);
}

// The cookie set by the 302 on /login is sent to /in within the same send. A separate later send
// to /in carries no cookie, so no cookie is kept from one send to the next.
TEST_F(SiteClient, CookiesOfARedirectStayWithinTheRequest) {
    site.on("GET", "/login",
            FakeResponse{.status = 302, .headers = {{"Location", "/in"}, {"Set-Cookie", "sid=7; Path=/"}}});
    site.on("GET", "/in", FakeResponse{.body = "in"});
    ASSERT_TRUE(get("/login").has_value());
    ASSERT_TRUE(get("/in").has_value());
    auto seen = site.requests_to("/in");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Cookie"), "sid=7");
    EXPECT_EQ(seen[1].header("Cookie"), std::nullopt);
}

// The default limit is 10 MiB (10,485,760 bytes). A body of exactly that size is kept; one byte
// more still gives status 200, but the body is an empty optional.
TEST_F(SiteClient, BodyLimits) {
    const std::size_t mib10 = 10 * 1024 * 1024;
    site.on("GET", "/exact", FakeResponse{.body = std::string(mib10, 'a')});
    site.on("GET", "/over", FakeResponse{.body = std::string(mib10 + 1, 'a')});
    site.on("GET", "/zip", FakeResponse{.body = std::string(5000, 'b')});

    auto exact = get("/exact");
    ASSERT_TRUE(exact.has_value());
    ASSERT_TRUE(exact->body.has_value());
    EXPECT_EQ(exact->body->size(), mib10);
    auto over = get("/over");
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->status, 200);
    EXPECT_FALSE(over->body.has_value());

    // A caller's own limit cuts the body without an error.
    auto cut = site_agent().send(Request{.url = site.base_url() + "/zip", .body_limit = 1000});
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->body, std::string(1000, 'b'));
    auto whole = site_agent().send(Request{.url = site.base_url() + "/zip", .body_limit = 5000});
    EXPECT_EQ(whole->body, std::string(5000, 'b'));
}

// body_text replaces an invalid byte with the replacement character (EF BF BD) instead of failing,
// and passes the valid two-byte sequence through unchanged.
TEST_F(SiteClient, BodyTextIsLossyUtf8) {
    site.on("GET", "/t",
            FakeResponse{.body = "a\xff"
                                 "b\xc3\xa9"});
    auto answer = get("/t");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(body_text(*answer),
              "a\xEF\xBF\xBD"
              "b\xc3\xa9");
}

// Once the headers have arrived, a body that breaks off after 5 bytes or stalls past the time-out
// still yields status 200 with no body. For status 500, the same break-off gives a RequestError
// keeping the status, with the generic message because no body could be read.
TEST_F(SiteClient, BrokenOrLateBodyIsAReadErrorNotANoAnswer) {
    site.on("GET", "/cut", FakeResponse{.body = "{\"a\":1234567}", .break_off_after = 5});
    site.on("GET", "/stall",
            FakeResponse{.body = "{\"a\":1234567}", .break_off_after = 5, .stall = std::chrono::hours(1)});
    site.on("GET", "/cut-error", FakeResponse{.status = 500, .body = "{\"error\":\"Broken\"}", .break_off_after = 3});

    for (const char* path : {"/cut", "/stall"}) {
        // The overall time-out runs out while the stalled body is read.
        if (std::string(path) == "/stall") set_agent_timeouts(Timeouts{.overall = std::chrono::seconds(2)});
        auto answer = get(path);
        ASSERT_TRUE(answer.has_value()) << path;
        EXPECT_EQ(answer->status, 200) << path;
        EXPECT_FALSE(answer->body.has_value()) << path;
        EXPECT_FALSE(body_text(*answer).has_value()) << path;
    }
    auto failed = get("/cut-error");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().status(), 500);
    EXPECT_EQ(request_error_message(failed.error()), "quilby.app answered with error 500.");
}

// Time-outs drop to 300 ms so the hour-long delay ends quickly. Every URL below, from a late site
// to an empty string, must give the same no-answer error.
TEST_F(SiteClient, NoAnswerCases) {
    set_agent_timeouts(Timeouts{.overall = std::chrono::milliseconds(300), .connect = std::chrono::milliseconds(300)});
    site.on("GET", "/slow", FakeResponse{.body = "late", .delay = std::chrono::hours(1)});
    // The FakeSite is destroyed as the lambda returns, leaving a port where nothing listens any
    // more.
    int closed_port = [] {
        FakeSite gone;
        return gone.port();
    }();
    const std::string urls[] = {
        site.base_url() + "/slow",                                 // time-out before the headers
        "http://127.0.0.1:" + std::to_string(closed_port) + "/x",  // refused
        "http://example.com/",                                     // plain http to another host
        "ftp://127.0.0.1/",
        "not an address",
        "",
    };
    for (const std::string& url : urls) {
        auto answer = site_agent().send(Request{.url = url});
        ASSERT_FALSE(answer.has_value()) << url;
        EXPECT_TRUE(answer.error().no_answer()) << url;
        EXPECT_EQ(request_error_message(answer.error()), kNoAnswer) << url;
    }
    // Only /slow was reached; every other URL failed before any request arrived at the fake site.
    EXPECT_EQ(site.requests().size(), 1u);
}

// Every common proxy variable points at a second FakeSite and no_proxy is emptied. The answer must
// still come straight from the site, and the proxy must record nothing.
TEST_F(SiteClient, ProxySettingsOfTheEnvironmentAreIgnored) {
    FakeSite proxy;
    proxy.handle("GET", "/a", [](const test::SiteRequest&) { return FakeResponse{.body = "proxy"}; });
    site.on("GET", "/a", FakeResponse{.body = "direct"});
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* name : names) setenv(name, proxy.base_url().c_str(), 1);
    setenv("no_proxy", "", 1);
    auto answer = get("/a");
    // The variables are unset before the assertions, because a failing ASSERT returns early and
    // would leave them set for later tests.
    for (const char* name : names) unsetenv(name);
    unsetenv("no_proxy");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

// A 404 is a RequestError that is not a no-answer. It keeps the whole Answer in error_status, and
// its message is the error field of the JSON body.
TEST_F(SiteClient, ErrorStatusKeepsItsAnswer) {
    site.on("GET", "/missing", FakeResponse::json("{\"error\":\"No such ledger.\"}", 404));
    auto failed = get("/missing");
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().no_answer());
    EXPECT_EQ(failed.error().status(), 404);
    EXPECT_EQ(failed.error().error_status->body, "{\"error\":\"No such ledger.\"}");
    EXPECT_EQ(request_error_message(failed.error()), "No such ledger.");
}

// The body's error text is used only for one JSON object with a single non-empty string error key,
// or an array holding one string. Duplicate keys, null, empty text, trailing text, a leading
// byte-order mark, HTML and an empty body all give the generic status message. Blanks inside the
// text are kept.
TEST(RequestErrorMessage, Table) {
    struct Case {
        long status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {404, R"({"error":"That ledger is gone."})", "That ledger is gone."},
        {404, R"({"error":"  spaced  "})", "  spaced  "},
        {404, R"({"error":""})", "quilby.app answered with error 404."},
        {404, "<html><body>Not found</body></html>", "quilby.app answered with error 404."},
        {404, "", "quilby.app answered with error 404."},
        {400, R"({"error":"a","error":"b"})", "quilby.app answered with error 400."},
        {400, R"(["From an array."])", "From an array."},
        {400, R"(["a","b"])", "quilby.app answered with error 400."},
        {409, R"({"code":7,"error":"Taken.","extra":[1]})", "Taken."},
        {422, R"({"error":null})", "quilby.app answered with error 422."},
        {422, R"({"message":"no error key"})", "quilby.app answered with error 422."},
        {500, R"({"error":"x"} trailing)", "quilby.app answered with error 500."},
        {503, "\xEF\xBB\xBF{\"error\":\"bom\"}", "quilby.app answered with error 503."},
    };
    for (const Case& c : cases) {
        RequestError error{Answer{c.status, c.body}, "status"};
        EXPECT_EQ(request_error_message(error), c.message) << c.body;
    }
    // An unreadable body also falls back to the status message. A RequestError with no Answer
    // gives the no-answer text.
    RequestError unreadable{Answer{401, std::unexpected(std::string("broke off"))}, "status"};
    EXPECT_EQ(request_error_message(unreadable), "quilby.app answered with error 401.");
    EXPECT_EQ(request_error_message(RequestError{std::nullopt, "refused"}), kNoAnswer);
    EXPECT_EQ(unreadable_answer_message(), "quilby.app sent an answer this app did not understand.");
}

// read_answer gives no value for a duplicated key, a missing required field or a body that could
// not be read.
TEST(ReadAnswer, UsesTheStrictReader) {
    struct Named {
        std::string name;
    };
    json::Record<Named> record{"Named", {json::field("name", json::Presence::Required, &Named::name, json::as_string)}};
    EXPECT_EQ(read_answer(Answer{200, R"({"name":"x"})"}, record)->name, "x");
    EXPECT_FALSE(read_answer(Answer{200, R"({"name":"x","name":"y"})"}, record).has_value());
    EXPECT_FALSE(read_answer(Answer{200, R"({})"}, record).has_value());
    EXPECT_FALSE(read_answer(Answer{200, std::unexpected(std::string("broke off"))}, record).has_value());
}

// Saves QUILBY_SITE before each test and afterwards restores it, or removes it, since the tests
// overwrite it freely.
class SiteAddress : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("QUILBY_SITE")) saved = old;
    }
    void TearDown() override {
        if (saved)
            setenv("QUILBY_SITE", saved->c_str(), 1);
        else
            unsetenv("QUILBY_SITE");
    }
    std::optional<std::string> saved;
};

TEST_F(SiteAddress, Table) {
    const std::string builtin = "https://quilby.app";
    const std::pair<std::string, std::string> cases[] = {
        {"", builtin},
        {"ftp://quilby.test", builtin},
        {"http://example.com", builtin},
        {"http://localhost.example.com", builtin},
        {"HTTPS://upper.example", builtin},
        {"https://staging.example/", "https://staging.example"},
        {"https://staging.example/base///", "https://staging.example/base"},
        {"https://", "https:"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:", "http://127.0.0.1:"},
        {"http://127.0.0.1:/", "http://127.0.0.1:"},
        {"http://127.0.0.1:80/api", builtin},
        {"http://127.0.0.1:8a", builtin},
        {"http://127.0.0.10", builtin},
        {"http://localhost", "http://localhost"},
        {"http://localhost/", "http://localhost"},
        {"http://localhost//", builtin},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://localhost/path", builtin},
        {"https://caf\xff.example", builtin},
    };
    unsetenv("QUILBY_SITE");
    EXPECT_EQ(site_base_url(), builtin);
    for (const auto& [value, expected] : cases) {
        setenv("QUILBY_SITE", value.c_str(), 1);
        EXPECT_EQ(site_base_url(), expected) << value;
    }
}

// Keeps each URL it is given, split by whether the caller waits for the result (open_url) or not
// (open_url_no_wait).
struct RecordingOpener : BrowserOpener {
    std::vector<std::string> opened;
    std::vector<std::string> waited;  // opened waiting for the browser's answer
    std::expected<void, std::string> open_url(const std::string& url) override {
        waited.push_back(url);
        return {};
    }
    void open_url_no_wait(const std::string& url) override { opened.push_back(url); }
};

// Only ten exact paths open, each appended to the base address with its trailing slash removed. A
// change of case, slash or query, or an empty or unknown path, opens nothing.
TEST_F(SiteAddress, OpenSitePageOpensOnlyTheTenPages) {
    setenv("QUILBY_SITE", "http://127.0.0.1:9/", 1);
    const std::string allowed[] = {"/ledger", "/account", "/addon",  "/privacy", "/ledger/auctions",
                                   "/market", "/deals",   "/movers", "/alerts",  "/watchlist"};
    RecordingOpener opener;
    for (const auto& path : allowed) open_site_page(opener, path);
    ASSERT_EQ(opener.opened.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(opener.opened[i], "http://127.0.0.1:9" + allowed[i]);

    RecordingOpener none;
    for (const char* path : {"/ledger/", "/Ledger", "/search", "", "ledger", "/ledger?x", "//ledger"})
        open_site_page(none, path);
    EXPECT_TRUE(none.opened.empty());

    // Its answer is dropped, so nobody waits for it (the event loop opens pages).
    EXPECT_TRUE(opener.waited.empty());
}

}  // namespace
}  // namespace quilby::site
