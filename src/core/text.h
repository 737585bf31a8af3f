// Text helpers shared by every subsystem: UTF-8 decoding, Unicode white space, case, percent-encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quilby::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The scalar value of the bytes at pos, moving pos past it: a maximal invalid subpart, as
// lossy_utf8 replaces it, gives U+FFFD. pos must be inside bytes.
char32_t next_scalar(std::string_view bytes, std::size_t& pos);

// Calls f for each scalar value of valid UTF-8 text, with its byte offset and length.
void for_each_scalar(std::string_view utf8,
                     const std::function<void(char32_t, std::size_t offset, std::size_t len)>& f);

// Appends one scalar value encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode white space removed at the ends of valid UTF-8 text.
std::string_view trim(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);

// Full Unicode lower-casing of valid UTF-8 text.
std::string to_lower(std::string_view utf8);

// Percent-encodes every byte for which keep() is false, as %XX with upper-case hex digits.
std::string percent_encode(std::string_view bytes, const std::function<bool(unsigned char)>& keep);

// Keeps only ASCII letters and digits unencoded.
std::string percent_encode_alnum(std::string_view bytes);

}  // namespace quilby::text
