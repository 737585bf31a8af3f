/*
 * Tests the pure text rules behind the addon's saved variables file: when the unlinked text or the
 * marker must be rewritten, how the marker is rebuilt while keeping the price table, how the price
 * table is written, and how the price answer is read. Each function takes the old file text and
 * returns a new text or a yes/no. That lets the tests chain them, feeding marker_text into
 * marker_needs_rewrite and price_table_text's output back into itself.
 */
#include "sync/sync_app.h"

#include <gtest/gtest.h>

namespace quilby {
namespace {

using PriceMap = std::map<std::string, std::vector<std::uint64_t>>;

// Every marker starts with this exact prefix, and the seen number follows it directly, so the
// tests build markers by appending a number and " }\n".
const std::string kMarkerHead =
    "-- Written by quilby Sync so the addon knows the app is set up on this computer.\n"
    "QuilbySyncApp = { version = \"0.3.0\", seen = ";

// The cases expect a rewrite whenever the old text holds "seen =" with its space, even with no
// number after it. They expect none for empty text, for the "seen=" spacing, or for the unlinked
// text itself.
TEST(UnlinkedText, IsWrittenOnlyOverAMarker) {
    // The size is pinned so that any change to the constant's wording shows up here.
    EXPECT_EQ(kUnlinkedText.size(), 130u);
    EXPECT_TRUE(kUnlinkedText.ends_with("\nQuilbySyncApp = nil\n"));
    EXPECT_TRUE(unlinked_needs_rewrite(kMarkerHead + "42 }\nQuilbyPrices = { at = 1 }\n"));
    EXPECT_TRUE(unlinked_needs_rewrite("x seen =y"));
    EXPECT_FALSE(unlinked_needs_rewrite(kUnlinkedText));  // so it is written once
    EXPECT_FALSE(unlinked_needs_rewrite("seen= 42"));
    EXPECT_FALSE(unlinked_needs_rewrite(""));
}

// From the cases, a rewrite is needed when there is no readable seen, when seen is at least a day
// (86,400 s) old, or when the uploaded field differs from last_sync, with present against absent
// counting as different. With now = 1,000,000, seen 913,601 is kept and 913,600 is rewritten.
TEST(MarkerRule, RewritesInItsOrder) {
    const std::uint64_t now = 1'000'000;
    struct Case {
        std::string old_text;
        std::optional<std::uint64_t> last_sync;
        bool rewrite;
    };
    // The optional suffix is written as ", uploaded = N", between the seen number and the closing
    // brace.
    const auto marker = [](std::uint64_t seen, std::string uploaded = "") {
        return kMarkerHead + std::to_string(seen) + uploaded + " }\n";
    };
    const Case cases[] = {
        {"", std::nullopt, true},
        {"-- some file\n", 5, true},
        {"seen = seen = 5", std::nullopt, true},  // no readable seen
        {marker(now - 86'399), std::nullopt, false},
        {marker(now - 86'400), std::nullopt, true},
        {marker(now - 86'399, ", uploaded = 77"), 77, false},
        {marker(now - 86'400, ", uploaded = 77"), 77, true},
        {marker(now + 500'000), std::nullopt, false},  // seen in the future counts as new
        {marker(now, ", uploaded = 5"), std::nullopt, true},
        {marker(now), 5, true},
        {marker(now, ", uploaded = 5"), 6, true},
        {marker(now, ", uploaded = 5"), 5, false},
    };
    // The failure message prints the old text and last_sync, with nullopt shown as 0.
    for (const Case& c : cases) {
        EXPECT_EQ(marker_needs_rewrite(now, c.last_sync, c.old_text), c.rewrite)
            << c.old_text << " last_sync " << c.last_sync.value_or(0);
    }
}

// marker_text writes the head, the seen number, ", uploaded = N" only when given, and " }\n". In
// the third case the old comment, old marker and stray local are dropped, and everything from the
// first QuilbyPrices line on is kept, including the later "tail" line.
TEST(MarkerText, KeepsThePriceTableAndDropsTheRest) {
    EXPECT_EQ(marker_text(1700000000, std::nullopt, ""), kMarkerHead + "1700000000 }\n");
    EXPECT_EQ(marker_text(12, 34, "anything\nwithout a table"), kMarkerHead + "12, uploaded = 34 }\n");
    const std::string old =
        "-- old comment\nQuilbySyncApp = { seen = 1 }\nlocal stray = 1\n"
        "QuilbyPrices = { at = 9, house = \"\", p = {[7]={1},} }\nQuilbyPrices = tail\n";
    EXPECT_EQ(marker_text(100, 99, old),
              kMarkerHead +
                  "100, uploaded = 99 }\n"
                  "QuilbyPrices = { at = 9, house = \"\", p = {[7]={1},} }\nQuilbyPrices = tail\n");
    // The rewritten marker satisfies the rule until a day has passed.
    const std::string text = marker_text(100, 99, old);
    // At 100 + 86,399 the marker is 86,399 s old and its uploaded = 99 matches, so it stays; the
    // next line changes only last_sync to 100, and that mismatch forces a rewrite.
    EXPECT_FALSE(marker_needs_rewrite(100 + 86'399, 99, text));
    EXPECT_TRUE(marker_needs_rewrite(100 + 86'399, 100, text));
}

// Keys written are decimal digits with an optional leading plus that fit in 32 bits, so "abc",
// "-3", "", "+", " 8" and 4294967296 are dropped. "+7" and "007" both become [7] and appear twice.
// At most four values are kept. "11" (first value 0) and "12" (no values) are not written. Order
// follows the original string keys, not their numbers.
TEST(PriceTable, KeysValuesAndOrder) {
    const PriceMap prices = {
        {"9", {900}},
        {"10", {1000, 1}},
        {"abc", {1}},
        {"-3", {1}},
        {"+7", {70}},
        {"4294967296", {1}},
        {"4294967295", {2}},
        {"", {1}},
        {"+", {1}},
        {" 8", {1}},
        {"007", {5, 0, 3, 8, 9}},
        {"11", {0, 5}},
        {"12", {}},
    };
    // With empty old text the result starts with a newline, and a missing house is written as an
    // empty string.
    EXPECT_EQ(price_table_text("", 5, std::nullopt, prices),
              "\nQuilbyPrices = { at = 5, house = \"\", p = "
              "{[7]={70},[7]={5,0,3,8},[10]={1000,1},[4294967295]={2},[9]={900},} }\n");
}

// Both nullopt and "" give an empty house. Letters, digits, spaces and hyphens stay. Quotes,
// apostrophes, backslashes, tabs, '!' and non-ASCII bytes are dropped. The 60-character cut
// applies after dropping, which is why the last case keeps 59 b's and then 'c'.
TEST(PriceTable, CleansTheHouseName) {
    const std::string seventy(70, 'a');
    struct Case {
        std::optional<std::string> house;
        std::string written;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {seventy, std::string(60, 'a')},
        {"Ember-court 2", "Ember-court 2"},
        {"Mal'Ganis \"EU\" \\ caf\xC3\xA9\t!", "MalGanis EU  caf"},
        {std::string(59, 'b') + "\xC3\xA9" + "cd", std::string(59, 'b') + "c"},  // 60 after dropping
    };
    for (const Case& c : cases) {
        EXPECT_EQ(price_table_text("", 1, c.house, {}),
                  "\nQuilbyPrices = { at = 1, house = \"" + c.written + "\", p = {} }\n");
    }
}

// The old text up to the marker is kept with its trailing white space trimmed, and any old table
// after it is replaced. The result is the marker, a newline and the new table.
TEST(PriceTable, ReplacesTheOldTableAfterATrimmedHead) {
    const std::string marker = kMarkerHead + "5 }";
    const PriceMap prices = {{"25", {3, 4}}};
    const std::string expected = marker + "\nQuilbyPrices = { at = 8, house = \"H\", p = {[25]={3,4},} }\n";
    EXPECT_EQ(price_table_text(marker + "\n", 8, "H", prices), expected);
    // Blank lines, a CR LF, spaces and a multi-byte white space character after the marker are all
    // trimmed before the new table is added.
    EXPECT_EQ(price_table_text(marker + "\n\n \r\n\xE3\x80\x80\nQuilbyPrices = { old }\n", 8, "H", prices), expected);
    // The same answer gives the same file, so the worker writes nothing.
    EXPECT_EQ(price_table_text(expected, 8, "H", prices), expected);
    // Changing only at from 8 to 9 must change the text, so the unchanged case above is not just
    // the old text being passed through.
    EXPECT_NE(price_table_text(expected, 9, "H", prices), expected);
}

// Each "x" key is not all digits, so it is skipped and takes none of the 15,000 places. The
// zero-padded keys "00000" to "14999" sort first as strings and fill the cap. Key 14999 carries
// value 15000 and is written without its leading zeros.
TEST(PriceTable, WritesAtMost15000Entries) {
    PriceMap prices;
    for (int i = 0; i < 20'000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "%05d", i);
        prices[key] = {static_cast<std::uint64_t>(i) + 1};
        prices[std::string(key) + "x"] = {1};  // skipped keys do not count
    }
    const std::string text = price_table_text("", 0, std::nullopt, prices);
    EXPECT_NE(text.find("[14999]={15000},} }\n"), std::string::npos);
    EXPECT_EQ(text.find("[15000]="), std::string::npos);
    std::size_t entries = 0;
    // Each "]={" marks one written entry; pos advances one past each hit so the search moves on.
    for (std::size_t pos = 0; (pos = text.find("]={", pos)) != std::string::npos; ++pos) ++entries;
    EXPECT_EQ(entries, 15'000u);
}

// read_prices accepts an object with at, house and prices, ignoring unknown keys even with nested
// nulls, or a positional array [at, house, prices]. Missing fields take defaults and a null house
// counts as missing, but a null at or null prices is rejected.
TEST(ReadPrices, StrictReading) {
    const auto full =
        read_prices(R"({"house":"Ember","extra":{"x":[null]},"prices":{"9":[1,2],"10":[3],"+5":[]},"at":7})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->at, 7u);
    EXPECT_EQ(full->house, "Ember");
    std::vector<std::string> keys;
    for (const auto& [key, values] : full->prices) keys.push_back(key);
    // The prices map iterates in string order, so "+5" comes before "10" and "9". "+5" is kept
    // with an empty list because filtering happens only when the table is written.
    EXPECT_EQ(keys, (std::vector<std::string>{"+5", "10", "9"}));
    EXPECT_EQ(full->prices.at("9"), (std::vector<std::uint64_t>{1, 2}));

    EXPECT_EQ(read_prices("{}"), Prices{});
    EXPECT_EQ(read_prices(R"({"house":null})"), Prices{});
    EXPECT_EQ(read_prices(R"([3,"H",{"1":[2]}])"), (Prices{3, "H", {{"1", {2}}}}));
    EXPECT_EQ(read_prices("[3]"), (Prices{3, std::nullopt, {}}));

    // Rejected: null at or prices, duplicate keys, a string, negative or fractional at, a
    // non-string house, negative prices, non-array values, an array in place of the prices object,
    // a four-element array, trailing text, empty input and a bare null.
    for (const char* bad :
         {R"({"at":null})", R"({"prices":null})", R"({"at":1,"at":1})", R"({"house":"a","house":"b"})", R"({"at":"1"})",
          R"({"at":-1})", R"({"at":1.5})", R"({"house":5})", R"({"prices":{"1":[-1]}})", R"({"prices":{"1":5}})",
          R"({"prices":[[1]]})", R"([1,null,{},4])", R"({"at":1} x)", "", "null"}) {
        EXPECT_FALSE(read_prices(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace quilby
