// The fake site itself, driven with plain libcurl, so that tests built on it can trust it.
#include "support/fake_site.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace quilby::test {
namespace {

// Holds one exchange as curl saw it: the transfer result, the HTTP status, and the raw body and
// header bytes in the order they arrived.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string head;
};

// Write callback shared by body and headers; returning the full size * n tells curl every byte was
// taken, since any smaller count makes curl abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Runs one blocking request on a fresh easy handle and always sends the header X-Test: one, which
// the first test reads back under a lowercase name.
Fetched fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
              bool decode = false) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "X-Test: one");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps any proxy set in the environment from sitting between curl and the local site.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl reads the body through this pointer during curl_easy_perform, and the body parameter
    // outlives that call.
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // Without this, curl hands over the bytes exactly as sent, so the gzip test can see the
    // compressed form; with it, curl decodes them.
    if (decode) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.head);
    f.code = curl_easy_perform(curl);
    // The status stays 0 when no response arrived at all.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return f;
}

TEST(FakeSite, QueueThenDefaultThenNotFoundAndEveryRequestRecorded) {
    FakeSite site;
    // The two queued answers are used once each, in order, before the fixed answer set below takes
    // over.
    site.queue("POST", "/api/x", {FakeResponse{.status = 202, .body = "wait"}, FakeResponse::json("{}", 201)});
    site.on("POST", "/api/x", FakeResponse{.status = 200, .body = "done"});

    // The query string is kept in target but not in path, as the recorded request shows.
    auto first = fetch(site.base_url() + "/api/x?q=1", "POST", "payload");
    auto second = fetch(site.base_url() + "/api/x", "POST", "b");
    auto third = fetch(site.base_url() + "/api/x", "POST", "c");
    auto fourth = fetch(site.base_url() + "/api/x", "POST", "d");
    // A GET to the same path matches neither the queue nor the fixed answer, so it gets 404 just
    // like an unknown path.
    auto other_method = fetch(site.base_url() + "/api/x");
    auto other_path = fetch(site.base_url() + "/nothing");

    EXPECT_EQ(first.status, 202);
    EXPECT_EQ(first.body, "wait");
    EXPECT_EQ(second.status, 201);
    EXPECT_NE(second.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(fourth.body, "done");
    EXPECT_EQ(other_method.status, 404);
    EXPECT_EQ(other_path.status, 404);

    // Both 404s are recorded too: six requests made, six recorded.
    ASSERT_TRUE(site.wait_for_requests(6));
    auto all = site.requests();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].path, "/api/x");
    EXPECT_EQ(all[0].target, "/api/x?q=1");
    EXPECT_EQ(all[0].body, "payload");
    EXPECT_EQ(all[0].header("x-test"), "one");
    EXPECT_EQ(all[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(site.requests_to("/nothing").size(), 1u);
    site.clear_requests();
    EXPECT_TRUE(site.requests().empty());
    // After clear_requests the count starts from zero again, so waiting for one request times out
    // after 10 ms.
    EXPECT_FALSE(site.wait_for_requests(1, std::chrono::milliseconds(10)));
}

TEST(FakeSite, GzipBodyIsCompressedOnTheWire) {
    FakeSite site;
    // 5000 identical bytes compress far below their own size, which the length check relies on.
    std::string text(5000, 'q');
    site.on("GET", "/z", FakeResponse{.body = text, .gzip = true});

    auto raw = fetch(site.base_url() + "/z");
    EXPECT_NE(raw.head.find("Content-Encoding: gzip"), std::string::npos);
    ASSERT_GE(raw.body.size(), 2u);
    // Every gzip stream starts with these two bytes.
    EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(raw.body.size(), text.size());
    // The same response, decoded by curl, gives back the original text.
    EXPECT_EQ(fetch(site.base_url() + "/z", "GET", "", true).body, text);
}

TEST(FakeSite, PlainBodyIsNeverCompressedEvenWhenTheClientAcceptsGzip) {
    FakeSite site;
    std::string text(5000, 'j');
    site.on("GET", "/j", FakeResponse::json(text));
    auto got = fetch(site.base_url() + "/j", "GET", "", true);
    EXPECT_EQ(got.head.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(got.body, text);
}

TEST(FakeSite, BodyBreaksOffShortOfItsLength) {
    FakeSite site;
    // Content-Length still announces all 1000 bytes, but the connection ends after 10.
    site.on("GET", "/cut", FakeResponse{.body = std::string(1000, 'x'), .break_off_after = 10});
    auto got = fetch(site.base_url() + "/cut");
    // curl reports the short body as a partial file, while the status line has already said 200.
    EXPECT_EQ(got.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, std::string(10, 'x'));
    EXPECT_NE(got.head.find("Content-Length: 1000"), std::string::npos);
}

TEST(FakeSite, HandlerAndRedirectAndEmptyBody) {
    FakeSite site;
    site.handle("GET", "/echo", [](const SiteRequest& r) { return FakeResponse{.status = 200, .body = r.target}; });
    // curl does not follow redirects unless told to, so the 302 itself is what comes back.
    site.on("GET", "/moved", FakeResponse::redirect(302, "/echo?from=moved"));
    site.on("GET", "/empty", FakeResponse{.status = 204});

    EXPECT_EQ(fetch(site.base_url() + "/echo?a=b").body, "/echo?a=b");
    auto moved = fetch(site.base_url() + "/moved");
    EXPECT_EQ(moved.status, 302);
    EXPECT_NE(moved.head.find("Location: /echo?from=moved"), std::string::npos);
    auto empty = fetch(site.base_url() + "/empty");
    EXPECT_EQ(empty.code, CURLE_OK);
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.body, "");
}

}  // namespace
}  // namespace quilby::test
