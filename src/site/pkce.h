// Proof keys (RFC 7636, method S256) and random URL-safe texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilby::site {

struct ProofKeyPair {
    std::string verifier;   // 64 characters of the base64url alphabet; a secret
    std::string challenge;  // base64url(SHA-256(verifier)), no padding: 43 characters
};

ProofKeyPair make_proof_key_pair();

// The S256 challenge of a verifier.
std::string s256_challenge(std::string_view verifier);

// Base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

// n characters drawn uniformly from A-Z a-z 0-9 - _ with a secure generator.
std::string random_url_safe_text(std::size_t n);

}  // namespace quilby::site
