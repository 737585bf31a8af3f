/*
 * Checks the proof-key helpers: unpadded base64url, the S256 challenge of a verifier, fresh
 * verifier and challenge pairs, and random text over the 64-character URL-safe alphabet.
 */
#include "site/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace quilby::site {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Pkce, ChallengeOfTheRfc7636Example) {
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// 0xFB 0xFF 0xBF splits into the 6-bit groups 62, 63, 62, 63, giving "-_-_"; 0x03 0xE0 gives the
// groups 0, 62 and a padded 0, so "A-A".
TEST(Pkce, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"\xfb\xff\xbf", "-_-_"},
        {"\x03\xe0", "A-A"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.in;
}

TEST(Pkce, PairIsAFreshVerifierAndItsChallenge) {
    const ProofKeyPair a = make_proof_key_pair();
    const ProofKeyPair b = make_proof_key_pair();
    for (const auto& pair : {a, b}) {
        ASSERT_EQ(pair.verifier.size(), 64u);
        EXPECT_EQ(pair.verifier.find_first_not_of(kAlphabet), std::string::npos) << pair.verifier;
        // A 32-byte digest is 256 bits, and 256 / 6 rounds up to 43 characters with no padding.
        EXPECT_EQ(pair.challenge.size(), 43u);
        EXPECT_EQ(pair.challenge, s256_challenge(pair.verifier));
    }
    EXPECT_NE(a.verifier, b.verifier);
}

TEST(Pkce, RandomTextUsesTheWholeAlphabet) {
    EXPECT_EQ(random_url_safe_text(0), "");
    const std::string text = random_url_safe_text(24);
    EXPECT_EQ(text.size(), 24u);
    // 6,400 uniform draws miss one of 64 characters with a chance far below 1e-40.
    const std::string many = random_url_safe_text(6400);
    ASSERT_EQ(many.find_first_not_of(kAlphabet), std::string::npos);
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 64u);
}

}  // namespace
}  // namespace quilby::site
