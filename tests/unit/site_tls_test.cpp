// The agent trusts only the root certificates the program carries: a self-signed site fails,
// even when the environment points OpenSSL and curl at that very certificate.
#include "site/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_site.h"
#include "support/temp_dir.h"

namespace quilby::site {
namespace {

using test::FakeResponse;
using test::FakeSite;
using test::TempDir;

TEST(SiteTls, CertificateOutsideTheCarriedSetGivesNoAnswer) {
    TempDir dir;
    const std::string cert = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);

    FakeSite site(cert, key);
    site.on("GET", "/ok", FakeResponse{.body = "secure"});
    ASSERT_TRUE(site.base_url().starts_with("https://"));

    // The site itself is sound: curl trusting that certificate reads it.
    CURL* curl = curl_easy_init();
    std::string url = site.base_url() + "/ok";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    // Proxies are bypassed so curl reaches the local site directly.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    ASSERT_EQ(site.requests().size(), 1u);

    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) setenv(name, cert.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    auto answer = site_agent().send(Request{.url = url});
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) unsetenv(name);

    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().no_answer());
    EXPECT_NE(answer.error().detail.find("certificate"), std::string::npos) << answer.error().detail;
    EXPECT_EQ(request_error_message(answer.error()), "Could not reach quilby.app. Check your internet connection.");
    // The count stays at curl's one request, so the agent's connection failed before any request
    // was sent.
    EXPECT_EQ(site.requests().size(), 1u);
}

}  // namespace
}  // namespace quilby::site
