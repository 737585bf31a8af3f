/*
 * Tests the UTF-8 helpers: lossy repair and validation, trimming Unicode white space, lowering
 * case, and percent-encoding everything except ASCII letters and digits.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace quilby::text {
namespace {

using namespace std::literals;

// Each maximal invalid subpart becomes one replacement character. The truncated two-byte prefix
// gives one replacement, while the surrogate bytes have no valid prefix and give three.
TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA4", "\xC3\xA4"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8("\xE2\x9C\x93"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim("\xE3\x80\x80 \t1.4.2\xC2\xA0\r"), "1.4.2");  // U+3000 and U+00A0
    EXPECT_EQ(trim("\xE2\x80\x8B"
                   "x"),
              "\xE2\x80\x8B"
              "x");  // U+200B is not White_Space
    // trim_end strips only the end, including several newlines.
    EXPECT_EQ(trim_end("a \n\n"), "a");
    EXPECT_EQ(trim("   "), "");
}

TEST(Text, LowerCaseAndPercentEncoding) {
    EXPECT_EQ(to_lower("_FOREVER_ \xC3\x84"), "_forever_ \xC3\xA4");
    // The sv literal keeps the embedded NULs; a plain string literal would end the input at the
    // first NUL.
    EXPECT_EQ(to_lower("A\0B\0\0\xC3\x84"sv), "a\0b\0\0\xC3\xA4"sv);  // NULs are lowered past
    // The hyphen, each space and each byte of a multi-byte character are encoded with uppercase
    // hex.
    EXPECT_EQ(percent_encode_alnum("My PC-1 \xC3\xA4"), "My%20PC%2D1%20%C3%A4");
}

}  // namespace
}  // namespace quilby::text
