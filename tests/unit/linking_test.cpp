// ctest: lock=keyring
#include "site/linking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "site/key_store.h"
#include "site/loopback.h"
#include "site/pkce.h"
#include "support/fake_app.h"
#include "support/fake_site.h"
#include "support/loopback_browser.h"
#include "support/temp_dir.h"

namespace quilby::site {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeResponse;

// The fixed message for any answer from the site that cannot be read as expected.
constexpr std::string_view kUnreadable = "quilby.app sent an answer this app did not understand.";
constexpr const char* kDevice =
    "K\xC3\xBC"
    "che PC";  // stored device name, with an umlaut and a space

// A start answer carrying user code QB-7Q2K and the page to open; tests pass other pages to see
// which ones reach the browser.
FakeResponse code_start(const std::string& verify_url = "https://quilby.app/link/code?c=QB-7Q2K") {
    return FakeResponse::json(json{{"user_code", "QB-7Q2K"}, {"verify_url", verify_url}}.dump());
}

// Splits the part after the first '?' into keys and values at '&' and '='; values are not
// percent-decoded, and with no '?' the whole text is parsed.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    std::string_view q(url);
    q.remove_prefix(q.find('?') + 1);
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view piece = q.substr(0, amp);
        const auto eq = piece.find('=');
        out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

class LinkingTest : public ::testing::Test {
protected:
    // Points the code at the fake site through QUILBY_SITE, shortens every wait, and starts from a
    // state with a saved device name, an old account name and no stored key.
    void SetUp() override {
        ::setenv("QUILBY_SITE", site.base_url().c_str(), 1);
        LinkTimings t;
        t.poll_interval = 20ms;
        t.accept_interval = 10ms;
        t.read_timeout = 300ms;
        // The timings apply to every attempt, so TearDown puts the defaults back.
        set_link_timings(t);
        AppState initial;
        initial.settings_path = dir / "settings.json";
        initial.settings.device = kDevice;
        initial.settings.account_name = "Old name";
        shared = Shared::make(std::move(initial));
        forget_key();
    }

    void TearDown() override {
        // An attempt left running by a failed check ends before the fake app goes away.
        shared.link_cancel->store(true);
        EXPECT_TRUE(attempt_over());
        set_link_timings(LinkTimings{});
        ::unsetenv("QUILBY_SITE");
        forget_key();
    }

    static void forget_key() {
        if (auto entry = upload_key_entry()) (void)entry->remove();
    }

    // The attempt's thread holds copies of the shared handles until it has ended.
    bool attempt_over() {
        // Up to 4000 checks 5 ms apart, about 20 seconds, for the fixture's own handle to be the
        // only one left.
        for (int i = 0; i < 4000; ++i) {
            if (shared.app_state.use_count() == 1) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Copies the state under its lock, so checks never hold the lock while the attempt runs.
    AppState state() { return *shared.app_state->lock(); }

    json status_event(std::size_t i) { return json::parse(app.status_events().at(i)); }

    json settings_file() { return json::parse(test::read_file(dir / "settings.json")); }

    // True once a status event carrying the code QB-7Q2K has been emitted.
    bool wait_for_code() {
        return app.wait_for([](const auto& calls) {
            for (const auto& c : calls) {
                if (c.what == "emit" && json::parse(c.b)["link_code"] == "QB-7Q2K") return true;
            }
            return false;
        });
    }

    // The first address that the browser was asked to open, once it was.
    std::string opened_link_page() {
        EXPECT_TRUE(app.wait_for([](const auto& calls) {
            for (const auto& c : calls)
                if (c.what == "open") return true;
            return false;
        }));
        return app.opened_urls().at(0);
    }

    // Ends with no attempt running, the message in error, and nothing of the account changed.
    void expect_failed_with(std::string_view message) {
        ASSERT_TRUE(attempt_over());
        const AppState s = state();
        EXPECT_EQ(s.error, std::string(message));
        EXPECT_FALSE(s.linking);
        EXPECT_EQ(s.link_code, std::nullopt);
        EXPECT_EQ(s.upload_key, std::nullopt);
        EXPECT_EQ(s.settings.account_name, "Old name");
        // The store must still hold no key, as forget_key left it in SetUp.
        EXPECT_FALSE(upload_key_entry()->read());
        // The device that start_link stored is saved whatever the outcome.
        EXPECT_EQ(settings_file()["device"], kDevice);
        const json last = json::parse(app.status_events().back());
        EXPECT_EQ(last["error"], std::string(message));
        EXPECT_EQ(last["linking"], false);
        // The app was asked to show itself at least once.
        EXPECT_FALSE(app.calls_of("show").empty());
    }

    test::TempDir dir;
    test::FakeSite site;
    test::FakeApp app;
    Shared shared;
};

TEST_F(LinkingTest, CodeFlowPollsUntilTheSiteHandsOutTheKey) {
    test::TempDir game;
    // A saved file an hour old is in place, so linking ends with an upload of it.
    const auto saved = game / "WTF/Account/ACC1/SavedVariables/QuilbyLedger.lua";
    test::write_file(saved, "QuilbyLedgerDB = {}\n");
    std::filesystem::last_write_time(saved, std::filesystem::file_time_type::clock::now() - 1h);
    shared.app_state->lock()->settings.folder = game.path().string();

    site.on("POST", "/api/v1/link/start", code_start());
    // The five 202 answers are used first, then the key is returned: six polls in all.
    site.queue("POST", "/api/v1/link/token", std::vector<FakeResponse>(5, FakeResponse{.status = 202}));
    site.on("POST", "/api/v1/link/token", FakeResponse::json(R"({"token":"qbk_fresh","user":"Ada"})"));
    site.on("POST", "/api/v1/ledger/upload", FakeResponse::json(R"({"new":3})"));

    // true chooses the code flow and false the browser flow, as the tests below show.
    start_link(app, shared, true);
    ASSERT_TRUE(attempt_over());

    // The attempt was shown at once, then its code.
    EXPECT_EQ(status_event(0)["linking"], true);
    EXPECT_EQ(status_event(0)["link_code"], nullptr);
    EXPECT_EQ(status_event(1)["link_code"], "QB-7Q2K");
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://quilby.app/link/code?c=QB-7Q2K"});
    // The code is on screen whatever the browser does: polling does not wait for it.
    EXPECT_EQ(app.calls_of("open")[0].b, "no wait");

    const auto starts = site.requests_to("/api/v1/link/start");
    ASSERT_EQ(starts.size(), 1u);
    const json start_body = json::parse(starts[0].body);
    EXPECT_EQ(starts[0].header("Content-Type"), "application/json");
    EXPECT_EQ(starts[0].header("Authorization"), std::nullopt);
    // The challenge is compared later with the s256_challenge of the verifier sent in the polls.
    const std::string challenge = start_body["challenge"];
    // Compact, keys in byte order, the name's UTF-8 as it is.
    EXPECT_EQ(starts[0].body, R"({"challenge":")" + challenge + R"(","name":")" + kDevice + "\"}");

    const auto polls = site.requests_to("/api/v1/link/token");
    ASSERT_EQ(polls.size(), 6u);
    // Every poll repeats the same code and verifier.
    const std::string verifier = json::parse(polls[0].body)["verifier"];
    EXPECT_EQ(s256_challenge(verifier), challenge);
    for (const auto& poll : polls) {
        EXPECT_EQ(poll.body, R"({"user_code":"QB-7Q2K","verifier":")" + verifier + "\"}");
    }

    const AppState s = state();
    EXPECT_EQ(s.upload_key, "qbk_fresh");
    EXPECT_EQ(s.settings.account_name, "Ada");
    EXPECT_FALSE(s.linking);
    EXPECT_EQ(s.link_code, std::nullopt);
    // The key reaches both the state and the password store, and the account name reaches the
    // settings file.
    EXPECT_EQ(upload_key_entry()->read(), "qbk_fresh");
    EXPECT_EQ(settings_file()["account_name"], "Ada");

    // Linked shown with the main window in front, then every saved file sent with the new key.
    const auto calls = app.calls();
    const auto linked_event = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
        return c.what == "emit" && json::parse(c.b)["linked"] == true;
    });
    ASSERT_NE(linked_event, calls.end());
    EXPECT_EQ(json::parse(linked_event->b)["error"], nullptr);
    EXPECT_EQ(json::parse(linked_event->b)["account_name"], "Ada");
    // The focus call must come before the linked event.
    EXPECT_TRUE(std::any_of(calls.begin(), linked_event, [](const auto& c) { return c.what == "focus"; }));
    const auto uploads = site.requests_to("/api/v1/ledger/upload");
    ASSERT_EQ(uploads.size(), 1u);
    // One upload, for the one saved file, carrying the new key.
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer qbk_fresh");
}

TEST_F(LinkingTest, CodeFlowFailures) {
    // In the store case, "qbk_" plus 1300 is 1304 characters, or 2608 bytes as UTF-16, which is
    // over the 2560 the store allows.
    struct Case {
        const char* name;
        std::optional<FakeResponse> start;  // absent: nothing answers at all
        FakeResponse token;
        std::string message;
        bool opens_browser;
    } cases[] = {
        {"site's own error", code_start(), FakeResponse::json(R"({"error":"That code is not valid."})", 404),
         "That code is not valid.", true},
        {"no user", code_start(), FakeResponse::json(R"({"token":"qbk_x"})"), std::string(kUnreadable), true},
        {"no token", code_start(), FakeResponse::json(R"({"user":"Ada","name":"PC"})"), std::string(kUnreadable), true},
        {"key the store refuses", code_start(),
         FakeResponse::json(json{{"token", "qbk_" + std::string(1300, 'k')}, {"user", "Ada"}}.dump()),
         "Could not save the key: the key is longer than the password store allows (2560 bytes as "
         "UTF-16)",
         true},
        {"start not a CodeStart", FakeResponse::json(R"({"user_code":"QB"})"), FakeResponse{}, std::string(kUnreadable),
         false},
        {"no answer", std::nullopt, FakeResponse{}, "Could not reach quilby.app. Check your internet connection.",
         false},
    };
    // Each case gets its own site, and app.clear drops earlier calls, so the checks see only this
    // attempt.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeSite case_site;
        ::setenv("QUILBY_SITE", c.start ? case_site.base_url().c_str() : "http://127.0.0.1:1", 1);
        if (c.start) case_site.on("POST", "/api/v1/link/start", *c.start);
        case_site.on("POST", "/api/v1/link/token", c.token);
        app.clear();
        start_link(app, shared, true);
        expect_failed_with(c.message);
        // The browser opens only once a start answer has been read.
        EXPECT_EQ(app.opened_urls().size(), c.opens_browser ? 1u : 0u);
    }
}

TEST_F(LinkingTest, DeviceNameIsStoredAtTheStartAndSavedAtTheEnd) {
    // With no stored device name, the name comes from COMPUTERNAME; the non-ASCII character is
    // dropped, as "Bro-PC 7" shows.
    shared.app_state->lock()->settings.device.reset();
    ::setenv("COMPUTERNAME", "B\xC3\xBCro-PC 7", 1);
    site.on("POST", "/api/v1/link/start", FakeResponse{.status = 500});
    start_link(app, shared, true);
    ::unsetenv("COMPUTERNAME");
    // The name is already in the first status event, before the site answers.
    EXPECT_EQ(status_event(0)["device"], "Bro-PC 7");
    ASSERT_TRUE(attempt_over());
    // A 500 from the start request fails the attempt, but the device name is still saved.
    EXPECT_EQ(state().error, "quilby.app answered with error 500.");
    const auto starts = site.requests_to("/api/v1/link/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(json::parse(starts[0].body)["name"], "Bro-PC 7");
    EXPECT_EQ(settings_file()["device"], "Bro-PC 7");
}

TEST_F(LinkingTest, OnlyWebAddressesFromTheSiteReachTheBrowser) {
    // Only http and https addresses are opened; other schemes, an option-like text and an empty
    // text are not.
    const std::pair<std::string, bool> urls[] = {
        {"https://quilby.app/link/code", true},
        {"http://127.0.0.1:9/code", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"ftp://quilby.app/code", false},
        {"", false},
    };
    // The token answer is set once and serves every case.
    site.on("POST", "/api/v1/link/token", FakeResponse::json(R"({"token":"qbk_1","user":"Ada"})"));
    for (const auto& [url, opened] : urls) {
        SCOPED_TRACE(url);
        site.on("POST", "/api/v1/link/start", code_start(url));
        app.clear();
        start_link(app, shared, true);
        ASSERT_TRUE(attempt_over());
        EXPECT_EQ(app.opened_urls(), opened ? std::vector<std::string>{url} : std::vector<std::string>{});
        // Not opening the page does not stop the attempt: the code is on screen.
        EXPECT_EQ(state().upload_key, "qbk_1");
    }
}

TEST_F(LinkingTest, CancelDuringTheCodeFlow) {
    site.on("POST", "/api/v1/link/start", code_start());
    site.on("POST", "/api/v1/link/token", FakeResponse{.status = 202});
    start_link(app, shared, true);
    ASSERT_TRUE(wait_for_code());
    // Cancelling once the code is shown ends the polling with the cancel message.
    shared.link_cancel->store(true);
    expect_failed_with("Linking was cancelled.");
    // The code is cleared in the last event.
    EXPECT_EQ(json::parse(app.status_events().back())["link_code"], nullptr);
}

TEST_F(LinkingTest, CodeRunsOutOfTime) {
    LinkTimings t = link_timings();
    // With 20 ms polls, a 100 ms limit lets a few polls through before time runs out.
    t.code_limit = 100ms;
    set_link_timings(t);
    site.on("POST", "/api/v1/link/start", code_start());
    site.on("POST", "/api/v1/link/token", FakeResponse{.status = 202});
    start_link(app, shared, true);
    expect_failed_with("The code ran out of time. Try again.");
    EXPECT_FALSE(site.requests_to("/api/v1/link/token").empty());
}

TEST_F(LinkingTest, SecondStartWhileAnAttemptRunsDoesNothing) {
    site.on("POST", "/api/v1/link/start", code_start());
    site.on("POST", "/api/v1/link/token", FakeResponse{.status = 202});
    start_link(app, shared, true);
    ASSERT_TRUE(wait_for_code());
    EXPECT_EQ(opened_link_page(), "https://quilby.app/link/code?c=QB-7Q2K");
    const auto events = app.status_events().size();

    // Neither flow starts while an attempt runs: there is no new event, no start request and no
    // browser open.
    start_link(app, shared, false);
    start_link(app, shared, true);
    EXPECT_EQ(app.status_events().size(), events);
    const AppState s = state();
    EXPECT_TRUE(s.linking);
    EXPECT_EQ(s.link_code, "QB-7Q2K");
    EXPECT_EQ(site.requests_to("/api/v1/link/start").size(), 1u);
    EXPECT_EQ(app.opened_urls().size(), 1u);

    shared.link_cancel->store(true);
    expect_failed_with("Linking was cancelled.");
    // A new attempt may start once the old one has ended; it clears the old cancel.
    site.on("POST", "/api/v1/link/token", FakeResponse::json(R"({"token":"qbk_2","user":"Ada"})"));
    // This attempt ends with a key, so the earlier cancel no longer holds.
    start_link(app, shared, true);
    ASSERT_TRUE(attempt_over());
    EXPECT_EQ(state().upload_key, "qbk_2");
}

// --- the browser flow, with the test as the browser ---

std::uint16_t port_of(const std::string& url) {
    // Reads the port parameter of the opened page, which the test then visits as the browser.
    return static_cast<std::uint16_t>(std::stoi(query_of(url).at("port")));
}

TEST_F(LinkingTest, BrowserFlowTradesTheCodeFromTheBrowser) {
    // The token answer uses the array form: the key first, then the user.
    site.on("POST", "/api/v1/link/token", FakeResponse::json(R"(["qbk_web","Ada"])"));
    // The browser flow makes no start request; the challenge goes in the page address instead.
    start_link(app, shared, false);
    const std::string url = opened_link_page();
    auto q = query_of(url);
    EXPECT_TRUE(url.starts_with(site.base_url() + "/link?challenge="));
    // The name is percent-encoded in the address: the umlaut as its UTF-8 bytes and the space as
    // %20.
    EXPECT_EQ(q["name"], "K%C3%BCche%20PC");
    EXPECT_EQ(q["state"].size(), 24u);
    EXPECT_EQ(q["challenge"].size(), 43u);

    // A request for another path gets loopback_reply(false) and does not end the attempt.
    EXPECT_EQ(test::visit(port_of(url), "GET /favicon.ico HTTP/1.1\r\n\r\n"), loopback_reply(false));
    const std::string page = loopback_reply(true);
    // The code in the query is decoded before it is sent: %2B becomes + and + becomes a space,
    // which gives "c+d e".
    EXPECT_EQ(
        test::visit(port_of(url), "POST /done?state=" + q["state"] + "&code=c%2Bd+e HTTP/1.1\r\n\r\n", page.size()),
        page);
    ASSERT_TRUE(attempt_over());

    const auto tokens = site.requests_to("/api/v1/link/token");
    ASSERT_EQ(tokens.size(), 1u);
    const std::string verifier = json::parse(tokens[0].body)["verifier"];
    EXPECT_EQ(tokens[0].body, R"({"code":"c+d e","verifier":")" + verifier + "\"}");
    EXPECT_EQ(s256_challenge(verifier), q["challenge"]);
    EXPECT_EQ(state().upload_key, "qbk_web");
    EXPECT_EQ(state().error, std::nullopt);
    EXPECT_EQ(upload_key_entry()->read(), "qbk_web");
    EXPECT_TRUE(site.requests_to("/api/v1/link/start").empty());
}

TEST_F(LinkingTest, BrowserGetsItsPageBeforeAFailingTokenRequest) {
    // A 202 with no body and a repeated token key both count as unreadable answers.
    struct Case {
        FakeResponse token;
        std::string message;
    } cases[] = {
        {FakeResponse::json(R"({"error":"This sign-in expired."})", 400), "This sign-in expired."},
        {FakeResponse{.status = 500, .body = "<html>oops</html>"}, "quilby.app answered with error 500."},
        {FakeResponse{.status = 202}, std::string(kUnreadable)},
        {FakeResponse::json(R"({"token":"qbk_x","user":"Ada","token":"qbk_y"})"), std::string(kUnreadable)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The site holds its answer until the browser has read the page.
        std::promise<void> page_read;
        auto read = page_read.get_future().share();
        // The handler blocks on the shared future, so the site cannot answer before the browser
        // has its page.
        site.handle("POST", "/api/v1/link/token", [read, token = c.token](const test::SiteRequest&) {
            read.wait();
            return token;
        });
        app.clear();
        start_link(app, shared, false);
        const std::string url = opened_link_page();
        auto q = query_of(url);
        const std::string page = loopback_reply(true);
        EXPECT_EQ(
            test::visit(port_of(url), "GET /done?state=" + q["state"] + "&code=abc HTTP/1.1\r\n\r\n", page.size()),
            page);
        // Releases the site's answer only after the page has been read.
        page_read.set_value();
        expect_failed_with(c.message);
    }
}

TEST_F(LinkingTest, BrowserFlowCancelFreesThePort) {
    start_link(app, shared, false);
    const std::uint16_t port = port_of(opened_link_page());
    shared.link_cancel->store(true);
    expect_failed_with("Linking was cancelled.");
    // After a cancel, the loopback port is released.
    EXPECT_TRUE(test::port_is_free(port));
}

TEST_F(LinkingTest, BrowserThatCannotOpenEndsTheAttempt) {
    // open_url is made to fail, so the browser flow has no page to send the user to.
    app.open_url_fails = true;
    start_link(app, shared, false);
    expect_failed_with("Could not open your browser. Use Link with a code instead.");
    // The browser flow waits on the open, unlike the code flow's "no wait".
    EXPECT_EQ(app.calls_of("open").at(0).b, "waits");
}

TEST_F(LinkingTest, BrowserFlowRunsOutOfTime) {
    LinkTimings t = link_timings();
    // No browser visit comes, so the attempt runs into browser_limit.
    t.browser_limit = 100ms;
    set_link_timings(t);
    start_link(app, shared, false);
    expect_failed_with("Linking ran out of time. Try again.");
}

}  // namespace
}  // namespace quilby::site
