/*
 * Decodes UTF-8 strictly and builds the text helpers on that one decoder. next_sequence checks one
 * sequence against the well-formed byte ranges and reports either its length or the length of the
 * invalid subpart. is_valid_utf8, lossy_utf8 and next_scalar walk the text with it, and
 * for_each_scalar passes each scalar with its offset to the trimming functions. Lower-casing goes
 * through GLib, and percent-encoding works byte by byte under a predicate the caller chooses.
 */
#include "core/text.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace quilby::text {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 with *bad set to the length of the
// maximal invalid subpart (at least 1).
std::size_t next_sequence(std::string_view s, std::size_t i, char32_t* out, std::size_t* bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    std::size_t need;
    // These are the bounds for the first continuation byte; they narrow after E0, ED, F0 and F4 to
    // shut out overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // When the text ends mid-sequence, the k bytes present form the invalid subpart: E2 82 at
        // the end gives bad = 2.
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        const unsigned char t = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        // A byte out of range ends the subpart before it: E0 80 fails at k = 1 with bad = 1,
        // because 80 is below A0, so the next decode starts at 80.
        if (t < l || t > h) {
            *bad = k;
            return 0;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    *out = cp;
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        std::size_t bad = 0;
        const std::size_t n = next_sequence(bytes, i, &c, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c;
        std::size_t bad = 0;
        const std::size_t n = next_sequence(bytes, i, &c, &bad);
        if (n == 0) {
            // This is U+FFFD in UTF-8; the bad bytes are skipped, so each invalid subpart gives
            // exactly one replacement.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t next_scalar(std::string_view bytes, std::size_t& pos) {
    char32_t c;
    std::size_t bad = 0;
    const std::size_t n = next_sequence(bytes, pos, &c, &bad);
    // pos always advances by at least one byte, so loops over pos end.
    pos += n ? n : bad;
    return n ? c : 0xFFFD;
}

void for_each_scalar(std::string_view utf8, const std::function<void(char32_t, std::size_t, std::size_t)>& f) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t start = i;
        const char32_t c = next_scalar(utf8, i);
        f(c, start, i - start);
    }
}

// For example, U+00E9 takes the two-byte branch and gives C3 (C0 | 3) and A9 (80 | 29).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view utf8) {
    // start begins at the end, so text made only of white space trims to empty; an invalid subpart
    // decodes to U+FFFD, which is not white space and so stops the trim.
    std::size_t start = utf8.size();
    bool found = false;
    for_each_scalar(utf8, [&](char32_t c, std::size_t off, std::size_t) {
        if (!found && !is_white_space(c)) {
            start = off;
            found = true;
        }
    });
    return utf8.substr(start);
}

std::string_view trim_end(std::string_view utf8) {
    std::size_t end = 0;
    for_each_scalar(utf8, [&](char32_t c, std::size_t off, std::size_t len) {
        // end moves past each scalar that is not white space, so the last such scalar decides it;
        // if there is none, end stays 0.
        if (!is_white_space(c)) end = off + len;
    });
    return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

std::string to_lower(std::string_view utf8) {
    // GLib stops at a NUL, so each piece between NULs is lowered on its own: the whole text
    // counts, not only what comes before its first NUL.
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t nul = std::min(utf8.find('\0', start), utf8.size());
        const std::string_view piece = utf8.substr(start, nul - start);
        if (!piece.empty()) {
            std::unique_ptr<gchar, decltype(&g_free)> lowered(
                g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size())), &g_free);
            // If GLib gives a null result, the piece is kept as it was.
            out += lowered ? std::string_view(lowered.get()) : piece;
        }
        if (nul == utf8.size()) return out;
        // Each NUL stays in place between the lowered pieces, so A, NUL, B becomes a, NUL, b.
        out += '\0';
        start = nul + 1;
    }
}

std::string percent_encode(std::string_view bytes, const std::function<bool(unsigned char)>& keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            // The high nibble comes first: byte 0xE9 becomes %E9 and a space becomes %20.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string percent_encode_alnum(std::string_view bytes) {
    return percent_encode(bytes, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace quilby::text
