// ctest: lock=x11
// The IPC bridge in real web views: the pages' policy, invoke, events, and the grant.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_harness.h"

namespace quilby {
namespace {

using nlohmann::json;

// test.js runs first and records every policy violation; the inline script must never run.
const char* const kIndex = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/test.js"></script>
<script>window.inlineRan = true;</script>
</head><body>test page</body></html>)";
// test.js is loaded before the inline script, so this listener is already in place when the policy
// refuses that script. It records each violation's directive in order, and the policy test expects
// "script-src-elem" for the inline script and then "connect-src" for the fetch.
const char* const kScript = R"(window.fileRan = true;
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
)";

// A plain HTTP server on loopback that counts what reaches it.
class CountingServer {
public:
    // Port 0 lets the system pick a free port, so the address is only known afterwards from
    // soup_server_get_uris. A nullptr path makes the one handler answer every path: it counts the
    // request and replies 200 with "hi". The handler gets this as its data, so the server must not
    // outlive the object; the destructor drops it.
    CountingServer() {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(
            server_, nullptr,
            +[](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) {
                ++static_cast<CountingServer*>(self)->requests;
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "hi", 2);
            },
            this, nullptr);
        GError* error = nullptr;
        // A failed listen is recorded as a test failure, and construction goes on.
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(server_);
        // With IPV4_ONLY on loopback there is one listening address, and the first URI is taken as
        // it.
        char* text = g_uri_to_string(static_cast<GUri*>(uris->data));
        url = text;
        g_free(text);
        // The list and each GUri in it belong to the caller, so both are freed here.
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~CountingServer() { g_object_unref(server_); }

    std::string url;  // "http://127.0.0.1:<port>/"
    int requests = 0;

private:
    SoupServer* server_;
};

// What the program's dispatcher saw, and the replies a test keeps for later.
struct Calls {
    // The dispatcher locks this for every call, and the tests lock it before they read seen or
    // take kept.
    std::mutex mutex;
    std::vector<Invocation> seen;
    // The reply of the last "later" call, left unanswered until a test moves it out; nullptr while
    // none is waiting.
    std::shared_ptr<Reply> kept;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        test::init_gtk();
        Desktop::Options options;
        options.pages = &pages_.table();
        // Each call is recorded first, under the lock. "echo" resolves with the arguments' JSON
        // unchanged, "fail" rejects with a fixed text, and "later" keeps the reply to be answered
        // afterwards. "drop" lets the reply go unanswered, and the page then sees "The command
        // ended without an answer.". Any other command is rejected as not found.
        options.dispatch = [this](AppHandle&, Invocation call, std::shared_ptr<Reply> reply) {
            std::lock_guard lock(calls_.mutex);
            calls_.seen.push_back(call);
            if (call.command == "echo")
                reply->resolve(call.args_json);
            else if (call.command == "fail")
                reply->reject("That did not work.");
            else if (call.command == "later")
                calls_.kept = reply;
            else if (call.command != "drop")
                reply->reject("Command " + call.command + " not found");
        };
        desktop_ = std::make_unique<Desktop>(std::move(options));
    }

    // Makes a 300 by 200 window showing index.html and waits until it has loaded and window.quilby
    // exists. Failures are only recorded with EXPECT, so the view returned may be null.
    WebKitWebView* open(const std::string& label) {
        WindowSetup setup;
        setup.label = label;
        setup.page = "index.html";
        setup.title = label;
        setup.width = 300;
        setup.height = 200;
        EXPECT_TRUE(desktop_->create_window(setup));
        EXPECT_TRUE(test::wait_ready(*desktop_, label)) << label;
        return desktop_->web_view(label);
    }

    // Keys begin with "/". The table carries the hash of test.js, which is why that file may run
    // while the inline script in kIndex may not.
    test::PageTable pages_{{{"/index.html", kIndex}, {"/test.js", kScript}}};
    Calls calls_;
    // Declared last, so it is destroyed first, while pages_ and calls_, which its options point
    // into, still exist.
    std::unique_ptr<Desktop> desktop_;
};

TEST_F(Bridge, PolicyRunsTheScriptFileAndRefusesInlineScriptAndOtherOrigins) {
    // A server on another loopback origin. A count of zero shows that the refused fetch never
    // reached it, even as a request that failed.
    CountingServer server;
    WebKitWebView* view = open("main");
    EXPECT_EQ(test::js(view, "return [window.fileRan === true, window.inlineRan === true];"), json({true, false}));
    EXPECT_EQ(test::js(view, "return await fetch('" + server.url + "').then(() => 'fetched', () => 'refused');"),
              "refused");
    EXPECT_EQ(test::js(view, "return violations;"), json({"script-src-elem", "connect-src"}));
    EXPECT_EQ(server.requests, 0);
}

TEST_F(Bridge, PagesCannotNavigateAway) {
    CountingServer server;
    WebKitWebView* view = open("main");
    // The page tries to leave for the server's origin. The null result only confirms that the
    // script ran.
    test::js(view, "location.href = '" + server.url + "'; return null;");
    // The next navigation of our own only loads once the one before it was decided.
    test::js(view, "window.open('" + server.url + "'); location.href = '/index.html?again'; return null;");
    // Reaching "?again" shows that the earlier attempts were decided. wait_ready then lets the
    // page finish loading before the server's count is read.
    ASSERT_TRUE(test::spin_until([&] { return std::string(webkit_web_view_get_uri(view)).ends_with("?again"); }));
    ASSERT_TRUE(test::wait_ready(*desktop_, "main"));
    EXPECT_EQ(server.requests, 0);
}

TEST_F(Bridge, InvokeResolvesWithJsonAndRejectsWithText) {
    WebKitWebView* view = open("search");
    struct Case {
        std::string call;
        json expected;
    };
    // Called with no arguments, "echo" gives back an empty object. Every rejection reaches the
    // page as a string, hence the "string: " prefix that the wrapping script adds.
    const Case cases[] = {
        {"quilby.invoke('echo', {on: true, keys: 'Ctrl+Alt+KeyQ', n: [1, 2]})",
         {{"ok", {{"on", true}, {"keys", "Ctrl+Alt+KeyQ"}, {"n", {1, 2}}}}}},
        {"quilby.invoke('echo')", {{"ok", json::object()}}},
        {"quilby.invoke('fail', {})", {{"rejected", "string: That did not work."}}},
        {"quilby.invoke('get_staus', {})", {{"rejected", "string: Command get_staus not found"}}},
        {"quilby.invoke('drop', {})", {{"rejected", "string: The command ended without an answer."}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::js(view, "return await " + c.call +
                                     ".then((v) => ({ok: v}), (e) => ({rejected: typeof e + ': ' + e}));"),
                  c.expected)
            << c.call;
    }
    std::lock_guard lock(calls_.mutex);
    ASSERT_FALSE(calls_.seen.empty());
    // The first call seen is the first "echo", carrying the label of the window it came from and
    // its arguments as JSON text.
    EXPECT_EQ(calls_.seen[0].window_label, "search");
    EXPECT_EQ(json::parse(calls_.seen[0].args_json), json({{"on", true}, {"keys", "Ctrl+Alt+KeyQ"}, {"n", {1, 2}}}));
}

TEST_F(Bridge, AnswersFromAnotherThreadReachThePage) {
    WebKitWebView* view = open("main");
    // Both outcomes in turn. Each round waits for a new kept reply, which works because the
    // previous one was moved out.
    for (const bool resolve : {true, false}) {
        test::js(view,
                 "window.pending = quilby.invoke('later', {}).then((v) => ({ok: v}), (e) => ({rejected: e}));"
                 " return null;");
        ASSERT_TRUE(test::spin_until([&] {
            std::lock_guard lock(calls_.mutex);
            return calls_.kept != nullptr;
        }));
        std::shared_ptr<Reply> reply;
        {
            std::lock_guard lock(calls_.mutex);
            // Moving it out under the lock leaves kept null, so the next round's wait only ends on
            // that round's own call.
            reply = std::move(calls_.kept);
        }
        // The thread is joined before the page is asked, so the answer is already given from a
        // thread other than the loop's. The page gets it when js runs the loop.
        std::thread([reply, resolve] {
            resolve ? reply->resolve(R"({"linked":true})") : reply->reject("Could not reach quilby.app.");
        }).join();
        reply.reset();  // the answer is queued; dropping the reply now must not answer again
        EXPECT_EQ(test::js(view, "return await window.pending;"),
                  resolve ? json({{"ok", {{"linked", true}}}}) : json({{"rejected", "Could not reach quilby.app."}}));
    }
}

// Each page listens to "status"; only windows the grant names get the event.
TEST_F(Bridge, ListenIsGrantedToMainAndSearchOnly) {
    const std::string listen =
        "window.got = [];"
        "return await quilby.listen('status', (p) => got.push(p)).then(() => 'listening', (e) => 'refused: ' + e);";
    // Three windows, of which the grant names only main and search.
    std::map<std::string, WebKitWebView*> views;
    for (const char* label : {"main", "search", "other"}) views[label] = open(label);
    EXPECT_EQ(test::js(views["main"], listen), "listening");
    EXPECT_EQ(test::js(views["search"], listen), "listening");
    // The refusal names the command and the window's label.
    EXPECT_EQ(test::js(views["other"], listen), "refused: plugin:event|listen not allowed in window \"other\"");

    // Emitted from a thread of its own; the two listening pages only see the event as the loop
    // runs below.
    std::thread([this] { ASSERT_TRUE(desktop_->emit("status", R"({"linked":true,"device":"pc"})")); }).join();
    for (const char* label : {"main", "search"})
        ASSERT_TRUE(test::spin_until([&] { return test::js(views[label], "return got.length;") == 1; })) << label;
    EXPECT_EQ(test::js(views["main"], "return got[0];"), json({{"linked", true}, {"device", "pc"}}));
    // The refused window never registered a handler, so its list stays empty after the delivery to
    // the others.
    EXPECT_EQ(test::js(views["other"], "return got;"), json::array());

    // Other framework commands are refused even where listening is allowed.
    for (const std::string command : {"plugin:window|hide", "plugin:autostart|enable"}) {
        EXPECT_EQ(
            test::js(views["main"], "return await quilby.invoke('" + command + "', {}).then(() => 'done', (e) => e);"),
            command + " not allowed in window \"main\"");
    }
    // A payload that is not JSON is refused, and emit reports it with false.
    EXPECT_FALSE(desktop_->emit("status", "{not json"));
}

TEST_F(Bridge, UnlistenStopsDeliveryAndEventNamesAreChecked) {
    WebKitWebView* view = open("main");
    test::js(view,
             "window.seen = [];"
             "const stop = await quilby.listen('first', (p) => seen.push('first ' + p));"
             "await quilby.listen('second', (p) => seen.push('second ' + p));"
             "stop(); await quilby.invoke('echo', {}); return null;");
    ASSERT_TRUE(desktop_->emit("first", "1"));
    ASSERT_TRUE(desktop_->emit("second", "2"));
    // Payloads arrive as JSON values, so "2" becomes the number 2 and is appended to "second ".
    ASSERT_TRUE(test::spin_until([&] { return test::js(view, "return seen.length;") == 1; }));
    EXPECT_EQ(test::js(view, "return seen;"), json({"second 2"}));

    // A space is outside the allowed characters, so listen is rejected before any handler is kept.
    EXPECT_EQ(test::js(view, "return await quilby.listen('bad name', () => {}).then(() => 'ok', (e) => e);"),
              "invalid args `event` for command `plugin:event|listen`: "
              "an event name holds letters, digits, '-', '/', ':' and '_' only");
}

}  // namespace
}  // namespace quilby
