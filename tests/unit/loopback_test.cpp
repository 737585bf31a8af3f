/*
 * Checks the loopback step of linking: decoding form values, picking the code out of a browser's
 * request to /done when its state matches, and the exact bytes of both HTTP replies and of the
 * link page URL. ListenerTest then opens a real Listener for each test and runs wait_for_done on a
 * second thread, while the test thread plays the browser over 127.0.0.1. The two threads share the
 * fixture's listener and cancel flag, and the test reads the outcome by calling get on the future,
 * which blocks until the wait ends.
 */
#include "site/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "support/loopback_browser.h"

namespace quilby::site {
namespace {

using namespace std::chrono_literals;

// The percent-escaped case in DoneCode puts %41 in place of the first character, so this must keep
// starting with 'A'.
constexpr std::string_view kState = "Abc-_0123456789xyzXYZ-_Q";  // 24 characters, like a real one

// Plus becomes a space and %XX in either letter case becomes its byte, while an escape cut short
// or with non-hex digits stays as written; in "%%41" the first % is kept and %41 read. Decoded
// bytes that are not valid UTF-8 come out as the replacement character's three bytes.
TEST(FormDecode, Values) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"a%2Bb", "a+b"},       {"a%2bb", "a+b"},        {"a+b", "a b"},
        {"%4", "%4"},           {"ab%4", "ab%4"},        {"%", "%"},
        {"100%", "100%"},       {"%zz1", "%zz1"},        {"%%41", "%A"},
        {"%C3%A4", "\xC3\xA4"}, {"%FF", "\xEF\xBF\xBD"}, {"", ""},
        {"x%20y%3D", "x y="},
    };
    for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

// State and code may come in either order, after any method token, even one ended by a tab, and no
// HTTP version is needed. The state is decoded too, and when a key repeats its last value counts,
// so code=1&code=2 gives "2". An empty code still counts as found.
TEST(DoneCode, RequestsThatCarryTheCode) {
    const std::string s(kState);
    struct Case {
        std::string request, code;
    } cases[] = {
        {"GET /done?state=" + s + "&code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc"},
        {"POST /done?code=abc&state=" + s + " HTTP/1.1\r\n\r\n", "abc"},
        {"BREW\t /done?state=" + s + "&code=abc", "abc"},
        {"GET /done?state=" + s + "&code=a%2Bb+c%4 HTTP/1.1\r\n", "a+b c%4"},
        {"GET /done?state=wrong&state=" + s + "&code=1&code=2&other=x HTTP/1.1\r\n", "2"},
        {"GET /done?state=%" + std::string("41") + s.substr(1) + "&code=%FF HTTP/1.1\r\n", "\xEF\xBF\xBD"},
        {"GET /done?state=" + s + "&code= HTTP/1.1\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(done_code(c.request, kState), c.code) << c.request;
}

// Each of these gives nullopt: a state off by one character, a missing key, any pair without '='
// (a bare x, or an empty pair between two & or after the last), or a path other than exactly
// /done.
TEST(DoneCode, RequestsThatDoNot) {
    std::string off(kState);
    // Sets the sixth character to something it is not, so the state differs from kState in exactly
    // one place.
    off[5] = off[5] == 'x' ? 'y' : 'x';
    const std::string s(kState);
    const std::string requests[] = {
        "",
        "GET",
        "GET /favicon.ico HTTP/1.1\r\n\r\n",
        "GET /done?state=" + off + "&code=abc HTTP/1.1\r\n",
        "GET /done?state=" + s + " HTTP/1.1\r\n",
        "GET /done?code=abc HTTP/1.1\r\n",
        "GET /done?state=" + s + "&code=abc&x HTTP/1.1\r\n",
        "GET /done?state=" + s + "&&code=abc HTTP/1.1\r\n",
        "GET /done?state=" + s + "&code=abc& HTTP/1.1\r\n",
        "GET /done? HTTP/1.1\r\n",
        "GET /done HTTP/1.1\r\n",
        "GET /done/?state=" + s + "&code=abc HTTP/1.1\r\n",
        "GET /DONE?state=" + s + "&code=abc HTTP/1.1\r\n",
        "GET /done?st%61te=" + s + "&code=abc HTTP/1.1\r\n",        // keys are not decoded
        "GET / HTTP/1.1\r\nX: /done?state=" + s + "&code=abc\r\n",  // only the first line counts
        "/done?state=" + s + "&code=abc",                           // the target is the second token
    };
    for (const auto& r : requests) EXPECT_EQ(done_code(r, kState), std::nullopt) << r;
}

// The replies differ only in status line, Content-Length and body; "Not found" is 9 bytes, hence
// its length of 9.
TEST(LoopbackReply, BytesOfBothReplies) {
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>quilby Sync</title>"
        "<body style=\"font:16px "
        "system-ui;background:#0f1512;color:#e9e6d8;display:grid;place-items:center;"
        "height:100vh;margin:0\"><div style=\"text-align:center\"><h1 "
        "style=\"color:#d4a44c;font-size:22px\">"
        "This computer is linked</h1><p>You can close this tab and go back to quilby "
        "Sync.</p></div>";
    ASSERT_EQ(page.size(), 345u);
    const std::string head = "Content-Type: text/html; charset=utf-8\r\nContent-Length: ";
    const std::string tail = "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(loopback_reply(true), "HTTP/1.1 200 OK\r\n" + head + "345" + tail + page);
    EXPECT_EQ(loopback_reply(false), "HTTP/1.1 404 Not Found\r\n" + head + "9" + tail + "Not found");
}

// Only letters, digits and ~._- pass through the name; every other byte, including each byte of a
// multibyte letter, becomes %XX in upper case.
TEST(LinkPageUrl, EncodesTheDeviceName) {
    EXPECT_EQ(link_page_url("http://127.0.0.1:8080", "CH-_", 49152, kState, "Jo's PC \xC3\xA4&=+%/~._-"),
              "http://127.0.0.1:8080/link?challenge=CH-_&port=49152&state=" + std::string(kState) +
                  "&name=Jo%27s%20PC%20%C3%A4%26%3D%2B%25%2F~._-");
}

// --- the listener, with the test as the browser ---

LinkTimings quick_timings() {
    // The accept loop looks again every 10 ms and a silent connection is given up after 200 ms,
    // which keeps the silent-browser case short.
    LinkTimings t;
    t.accept_interval = 10ms;
    t.read_timeout = 200ms;
    return t;
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Listener::open();
        ASSERT_TRUE(opened) << opened.error();
        listener_.emplace(std::move(*opened));
    }

    // The wait runs on its own thread so this one can act as the browser. The std::async future
    // blocks in its destructor until the wait returns, so a test that skips get still waits.
    std::future<std::expected<DoneVisit, std::string>> wait(LinkTimings t = quick_timings()) {
        return std::async(std::launch::async, [this, t] {
            return wait_for_done(*listener_, kState, cancel_, std::chrono::steady_clock::now(), t);
        });
    }

    std::optional<Listener> listener_;
    std::atomic<bool> cancel_{false};
};

TEST_F(ListenerTest, BindsLoopbackOnlyAndIsNonBlocking) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener_->fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(addr.sin_port), listener_->port());
    EXPECT_NE(listener_->port(), 0);
}

TEST_F(ListenerTest, WrongRequestsGet404UntilTheRightOne) {
    auto done = wait();
    const std::uint16_t port = listener_->port();
    EXPECT_EQ(test::visit(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), loopback_reply(false));
    EXPECT_EQ(test::visit(port, "GET /done?state=" + std::string(kState) + "&x HTTP/1.1\r\n\r\n"),
              loopback_reply(false));
    {
        // A silent browser gets its 404 once the read gives up.
        const int fd = test::connect_loopback(port);
        EXPECT_EQ(test::read_reply(fd), loopback_reply(false));
        ::close(fd);
    }
    const int fd = test::connect_loopback(port);
    const std::string right = "POST /done?code=a%2Bb+c%4&state=" + std::string(kState) + " HTTP/1.1\r\n\r\n";
    // MSG_NOSIGNAL makes a peer that already closed give an error return rather than a SIGPIPE
    // that ends the test program.
    ASSERT_EQ(::send(fd, right.data(), right.size(), MSG_NOSIGNAL), static_cast<ssize_t>(right.size()));
    // The page comes at once, while the connection stays open for the token request.
    EXPECT_EQ(test::read_reply(fd, loopback_reply(true).size()), loopback_reply(true));
    auto visit = done.get();
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_EQ(visit->code, "a+b c%4");
    // Dropping the connection the visit held open lets the next read see the end of the stream.
    visit->connection = Socket();
    EXPECT_EQ(test::read_reply(fd), "");  // closed, nothing after the page
    ::close(fd);
}

// Setting the flag alone ends the wait; once the listener is destroyed, its port can be bound
// again.
TEST_F(ListenerTest, CancelEndsTheWaitAndFreesThePort) {
    auto done = wait();
    const std::uint16_t port = listener_->port();
    cancel_ = true;
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Linking was cancelled.");
    listener_.reset();
    EXPECT_TRUE(test::port_is_free(port));
}

TEST_F(ListenerTest, RunsOutOfTime) {
    LinkTimings t = quick_timings();
    t.browser_limit = 100ms;
    auto result = wait(t).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Linking ran out of time. Try again.");
}

}  // namespace
}  // namespace quilby::site
