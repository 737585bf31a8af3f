/*
 * Checks the reader of Wine registry text (the system.reg and user.reg form) against one sample
 * file. read_registry_value finds one named value under one key, and read_registry_values answers
 * a list of queries in query order. Value data comes back as raw bytes with a registry type, so
 * most checks decode it with utf16le_text and compare text that keeps its terminating NULs.
 * install_path_text turns such data into path text, and prefix_path maps a Windows drive path into
 * a Wine prefix.
 */
#include "wow/wine_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wow/discovery.h"

namespace quilby::wow {
namespace {

using namespace std::literals;

// As Wine writes system.reg and user.reg.
constexpr std::string_view kRegistry = R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Wow6432Node\\Blizzard Entertainment\\World of Warcraft] 1797240156
#time=1dd8baca806c90c
"InstallPath"="C:\\Program Files (x86)\\World of Warcraft\\"

[Software\\Blizzard Entertainment\\World of Warcraft] 1797240156
#time=1dd8baca8285bbc
@="default"
"InstallPath"=str(2):"%ProgramFiles%\\World of Warcraft"
"Unicode"="C:\\Spiele\\W\xf6rld \"q\" \x2713"
"Multi"=str(7):"D:\\Games\\World of Warcraft\0E:\\Other\0"
"Count"=dword:00000005
"A"="W\x00f6a1 \xc4\\tab"
"Escapes"="a\tb\nc\101\0012\\"
"Pair"="\xd83d\xde00|\xd83d"
"Hex2"=hex(2):43,00,3a,00,5c,00,57,00,6f,00,\
  57,00,00,00
"Hex7"=hex(7):44,00,3a,00,5c,00,00,00,00,00
"Bin"=hex:01,02,ff
"Bracket"="[not a key]"

[Software\\Other] 1797240156
"InstallPath"="X:\\wrong"
)";

std::optional<RegistryValue> value(std::string_view key, std::string_view name) {
    return read_registry_value(kRegistry, key, name);
}

// An absent value stays nullopt, so a missing value and empty text differ.
std::optional<std::string> text_of(std::string_view key, std::string_view name) {
    auto v = value(key, name);
    if (!v) return std::nullopt;
    return utf16le_text(v->data);
}

// Single backslashes and upper-case "SOFTWARE", while the file doubles each backslash and writes
// "Software", so every lookup through this path also exercises unescaping and case folding.
constexpr std::string_view kBlizzard = "SOFTWARE\\Blizzard Entertainment\\World of Warcraft";

TEST(WineRegistry, ReadsEachValueForm) {
    struct Case {
        std::string_view name;
        unsigned type;
        std::string text;  // decoded UTF-16, terminating NULs included
    };
    // str(2) and hex(2) give kRegExpandSz, and str(7) and hex(7) give kRegMultiSz. A quoted string
    // gains one terminating NUL, which is why Multi ends in "\0\0", while hex data is kept byte
    // for byte. \x takes at most four hex digits ("\x00f6a1" is ö then "a1"), and an octal escape
    // takes at most three ("\0012" is \001 then '2'). A lone high surrogate becomes U+FFFD. The
    // empty name reads the @ default value.
    const Case cases[] = {
        {"InstallPath", kRegExpandSz, "%ProgramFiles%\\World of Warcraft\0"s},
        {"Unicode", kRegSz, "C:\\Spiele\\W\u00f6rld \"q\" \u2713\0"s},
        {"Multi", kRegMultiSz, "D:\\Games\\World of Warcraft\0E:\\Other\0\0"s},
        {"A", kRegSz, "W\u00f6a1 \u00c4\\tab\0"s},
        {"Escapes", kRegSz,
         "a\tb\nc\101\001"
         "2\\\0"s},
        {"Pair", kRegSz, "\U0001F600|\uFFFD\0"s},
        {"Hex2", kRegExpandSz, "C:\\WoW\0"s},
        {"Hex7", kRegMultiSz, "D:\\\0\0"s},
        {"Bracket", kRegSz, "[not a key]\0"s},
        {"", kRegSz, "default\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = value(kBlizzard, c.name);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(utf16le_text(v->data), c.text);
    }
    // Non-text data is compared raw: a dword is four little-endian bytes, and hex: gives the
    // listed bytes.
    EXPECT_EQ(value(kBlizzard, "Count"), (RegistryValue{kRegDword, "\x05\0\0\0"s}));
    EXPECT_EQ(value(kBlizzard, "Bin"), (RegistryValue{kRegBinary, "\x01\x02\xff"}));
}

TEST(WineRegistry, FindsKeysAndValuesWithoutLetterCase) {
    EXPECT_EQ(text_of("SOFTWARE\\WOW6432Node\\Blizzard Entertainment\\World of Warcraft", "InstallPath"),
              "C:\\Program Files (x86)\\World of Warcraft\\\0"s);
    EXPECT_EQ(text_of("software\\wow6432node\\blizzard entertainment\\world of warcraft", "installpath"),
              "C:\\Program Files (x86)\\World of Warcraft\\\0"s);
    // A value of the same name in another key, a missing value, a missing key, a parent key.
    EXPECT_EQ(text_of("Software\\Other", "InstallPath"), "X:\\wrong\0"s);
    EXPECT_FALSE(value(kBlizzard, "Missing"));
    EXPECT_FALSE(value("Software\\Nobody", "InstallPath"));
    // Only a key's full path matches, so the parent of the game's key answers nothing.
    EXPECT_FALSE(value("Software\\Blizzard Entertainment", "InstallPath"));
    EXPECT_FALSE(read_registry_value("", kBlizzard, "InstallPath"));
}

TEST(WineRegistry, OnePassAnswersEveryQuery) {
    const RegistryQuery queries[] = {
        {kBlizzard, "Hex2"},        {"Software\\Wow6432Node\\Blizzard Entertainment\\World of Warcraft", "InstallPath"},
        {kBlizzard, "InstallPath"}, {"Software\\Other", "InstallPath"},
        {kBlizzard, "Missing"},     {"Software\\Nobody", "InstallPath"},
        {kBlizzard, "installpath"}, {kBlizzard, ""},
    };
    // Each result equals a single lookup of the same query; indexes 2 and 6 differ only in letter
    // case and get the same value.
    const auto values = read_registry_values(kRegistry, queries);
    ASSERT_EQ(values.size(), std::size(queries));
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(values[i], value(queries[i].key_path, queries[i].value_name));
    }
    EXPECT_TRUE(values[0] && values[2] && values[3] && values[6] && values[7]);
    EXPECT_FALSE(values[4] || values[5]);
    EXPECT_TRUE(read_registry_values(kRegistry, {}).empty());
}

// Raw bytes outside ASCII, valid or not, and Windows line ends, as a file copied from
// elsewhere may hold them.
TEST(WineRegistry, RawBytesAndLineEnds) {
    // A stray 0xFF and the cut-off sequence \xe2\x9c each decode to one U+FFFD. Lines end in CRLF,
    // and the hex continuation's backslash stands just before a CR.
    const std::string file =
        "[Software\\\\\xc3\x9cn\xc3\xaf"
        "code] 1\r\n"
        "\"Raw\"=\"\xff\xe2\x9c\x93 \xe2\x9c|\xf0\x9f\x98\x80\"\r\n"
        "\"Hex\"=hex:01,\\\r\n"
        "  02\r\n"
        "[Software\\\\\xe2\x84\xaa"
        "ey] 1\r\n"  // KELVIN SIGN, lower-cased "k"
        "\"\xc3\x84pfel\"=dword:00000002\r\n";
    // Folding reaches beyond ASCII (Ü/ü, Ï/ï, Ä/ä, KELVIN SIGN/k) but strips no accents, so
    // "unicode" finds no key and the last query answers nothing.
    const RegistryQuery queries[] = {
        {"software\\\xc3\x9cN\xc3\x8f"
         "CODE",
         "raw"},
        {"SOFTWARE\\\xc3\xbcn\xc3\xaf"
         "code",
         "HEX"},
        {"software\\key", "\xc3\xa4pfel"},
        {"software\\unicode", "Raw"},
    };
    const auto values = read_registry_values(file, queries);
    ASSERT_TRUE(values[0]);
    EXPECT_EQ(utf16le_text(values[0]->data), "\uFFFD\u2713 \uFFFD|\U0001F600\0"s);
    EXPECT_EQ(values[1], (RegistryValue{kRegBinary, "\x01\x02"}));
    EXPECT_EQ(values[2], (RegistryValue{kRegDword, "\x02\0\0\0"s}));
    EXPECT_FALSE(values[3]);
}

TEST(WineRegistry, KeyNamesCompareWhole) {
    // "\0" in a key name is a NUL character: this key is not the game's, though it starts alike.
    constexpr std::string_view file = R"([Software\\Blizzard Entertainment\\World of Warcraft\0Other] 1
"InstallPath"="C:\\Other"

[Software\\Blizzard Entertainment\\World of Warcraft] 1
"InstallPath"="C:\\WoW"
)";
    // The first key starts like kBlizzard but goes on past a NUL; only the second, equal as a
    // whole, supplies the value.
    const auto v = read_registry_value(file, kBlizzard, "InstallPath");
    ASSERT_TRUE(v);
    EXPECT_EQ(utf16le_text(v->data), "C:\\WoW\0"s);
}

TEST(WineRegistry, BrokenLinesAreSkipped) {
    const std::string file =
        "[Software\\\\K]\n"
        "\"InstallPath\"=\"unterminated\n"
        "\"InstallPath\"=hex(2):4x,00\n"
        "\"InstallPath\"=\"C:\\\\ok\"\n";
    // The key line carries no trailing number. The lines with no closing quote and with the
    // non-hex "4x" are dropped, and the well-formed third line answers.
    const auto v = read_registry_value(file, "Software\\K", "InstallPath");
    ASSERT_TRUE(v);
    EXPECT_EQ(utf16le_text(v->data), "C:\\ok\0"s);
}

TEST(WineRegistry, InstallPathText) {
    // Registry strings are little-endian UTF-16, low byte first; the sv literals keep embedded
    // NULs that a plain u"" view would stop at.
    const auto utf16 = [](std::u16string_view units) {
        std::string bytes;
        for (char16_t u : units) {
            bytes += static_cast<char>(u & 0xFF);
            bytes += static_cast<char>(u >> 8);
        }
        return bytes;
    };
    struct Case {
        unsigned type;
        std::string data;
        std::optional<std::string> text;
    };
    // Trailing NULs and separators go ("C:\\x/\\/" becomes "C:\\x"), %ProgramFiles% stays
    // unexpanded, multi-string entries are joined with '\n', and dword or binary data give
    // nothing.
    const Case cases[] = {
        {kRegSz, utf16(u"D:\\Games\\World of Warcraft\\\0\0"sv), "D:\\Games\\World of Warcraft"},
        {kRegSz, utf16(u"C:\\x/\\/"), "C:\\x"},
        {kRegExpandSz, utf16(u"%ProgramFiles%\\World of Warcraft"), "%ProgramFiles%\\World of Warcraft"},
        {kRegMultiSz, utf16(u"D:\\a\0E:\\b\0\0"sv), "D:\\a\nE:\\b"},
        {kRegMultiSz, utf16(u"D:\\a\\\0\0"sv), "D:\\a"},
        {kRegSz, utf16(u"C:\\\xD800x") + "\x41", "C:\\\uFFFDx"},  // odd last byte ignored
        {kRegDword, "\x05\0\0\0"s, std::nullopt},
        {kRegBinary, utf16(u"C:\\x"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(install_path_text(c.type, c.data), c.text);
    }
}

TEST(WineRegistry, PrefixPath) {
    struct Case {
        std::string_view windows;
        std::optional<std::string> local;
    };
    // Only a letter, a colon, then nothing or a separator is accepted: the letter is lower-cased
    // and backslashes become slashes under <prefix>/dosdevices.
    const Case cases[] = {
        {"C:\\Program Files\\World of Warcraft", "/p/dosdevices/c:/Program Files/World of Warcraft"},
        {"d:/Games", "/p/dosdevices/d:/Games"},
        {"E:", "/p/dosdevices/e:"},
        {"Z:\\", "/p/dosdevices/z:/"},
        {"C:Games", std::nullopt},
        {"%ProgramFiles%\\World of Warcraft", std::nullopt},
        {"\\\\server\\share\\wow", std::nullopt},
        {"1:\\x", std::nullopt},
        {"C", std::nullopt},
        {std::string_view("C:\\a\0b", 6), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(prefix_path("/p", c.windows), c.local);
    }
    EXPECT_EQ(prefix_path("/p/", "C:\\x"), "/p/dosdevices/c:/x");
}

}  // namespace
}  // namespace quilby::wow
