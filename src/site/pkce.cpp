#include "site/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace quilby::site {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Fills buf from OpenSSL's generator, or from the kernel's when OpenSSL cannot serve. A key
// built from anything weaker must never leave the program, so with neither there is no way on.
void secure_random(unsigned char* buf, std::size_t len) {
    if (RAND_bytes(buf, static_cast<int>(len)) == 1) return;
    std::size_t done = 0;
    while (done < len) {
        const ssize_t got = getrandom(buf + done, len - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

std::uint64_t random_u64() {
    std::array<unsigned char, 8> bytes{};
    secure_random(bytes.data(), bytes.size());
    std::uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace

std::string random_url_safe_text(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        const std::uint64_t v = random_u64();
        // A draw with bit 57 set is thrown away; the top six bits pick the character.
        if (v & (std::uint64_t{1} << 57)) continue;
        out += kAlphabet[v >> 58];
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : bytes) {
        acc = (acc << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
    return out;
}

std::string s256_challenge(std::string_view verifier) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != digest.size()) {
        std::abort();  // SHA-256 is built into libcrypto; it does not fail on a short input
    }
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

ProofKeyPair make_proof_key_pair() {
    ProofKeyPair pair;
    pair.verifier = random_url_safe_text(64);
    pair.challenge = s256_challenge(pair.verifier);
    return pair;
}

}  // namespace quilby::site
