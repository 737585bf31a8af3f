/*
 * Checks the JSON reader in two layers: parse turns text into a Value tree under strict syntax
 * rules, and read maps a parsed object or array onto a C++ struct. It does this through a Record
 * that lists each field's key, Presence, member pointer and converter. The two test structs nest
 * one Record inside the other, so duplicate, missing and mistyped fields are checked at both
 * levels. The map helpers are checked for how they order keys and merge repeated ones.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace quilby::json {
namespace {

using namespace std::string_literals;

// Both fields are Defaulted, so an empty object or a missing nested value leaves false and 0.
struct Inner {
    bool on = false;
    std::uint64_t sources = 0;
};
struct Outer {
    std::uint64_t count = 0;
    std::optional<std::string> name;
    std::string required;
    Inner inner;
};

// Built once on first call and then shared; outer_record nests it, so its field order is also the
// element order of an inner array.
const Record<Inner>& inner_record() {
    static const Record<Inner> r{"Inner",
                                 {field("on", Presence::Defaulted, &Inner::on, as_bool),
                                  field("sources", Presence::Defaulted, &Inner::sources, as_u64)}};
    return r;
}
const Record<Outer>& outer_record() {
    // Field order matters for the array form: count, name, required, inner.
    static const Record<Outer> r{"Outer",
                                 {field("count", Presence::Defaulted, &Outer::count, as_u64),
                                  nullable("name", Presence::Optional, &Outer::name, as_string),
                                  field("required", Presence::Required, &Outer::required, as_string),
                                  nested("inner", Presence::Defaulted, &Outer::inner, inner_record())}};
    return r;
}

TEST(JsonParse, SyntaxRules) {
    struct Case {
        std::string text;
        bool ok;
    };
    // 128 levels of nesting parse, and 129 do not.
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    const std::string deep129 = std::string(129, '[') + std::string(129, ']');
    // White space is only space, tab, CR and LF; any byte after the value, a NUL included, makes
    // the text fail, while numbers too large for a double still parse.
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{} \t\r\n", true},
        {"", false},
        {"   ", false},
        {"\xEF\xBB\xBF{}", false},  // byte-order mark
        {"{} x", false},            // trailing text
        {"{}{}", false},
        {"\f{}", false},              // form feed is not JSON white space
        {"{\"a\":\"\xFF\"}", false},  // invalid UTF-8 inside a string
        {deep128, true},
        {deep129, false},
        {"[1,]", false},
        {"{\"a\":1,\"a\":2}", true},  // duplicates are the record reader's business
        {"{}\0junk"s, false},         // a NUL byte is no end of the text
        {"{} \0"s, false},
        {"\0{}"s, false},
        {"{\"a\":\"x\0y\"}"s, false},                     // nor a character of a string
        {"[1e400,-1e400,1e99999999999999999999]", true},  // numbers beyond double's range
        {"[1" + std::string(400, '0') + "]", true},
        {"[1e400", false},
        {"[01e400]", false},
        {"[1e400.5]", false},
    };
    for (const Case& c : cases) {
        // Only the first 40 bytes go into the failure text, which keeps the deep cases readable.
        EXPECT_EQ(parse(c.text).has_value(), c.ok) << "text: " << c.text.substr(0, 40);
    }
}

TEST(JsonParse, NumberKinds) {
    // Integers up to UINT64_MAX stay Unsigned; one more becomes Float rather than failing.
    EXPECT_EQ(parse("18446744073709551615")->kind, Value::Kind::Unsigned);
    EXPECT_EQ(parse("18446744073709551615")->unsigned_, UINT64_MAX);
    EXPECT_EQ(parse("18446744073709551616")->kind, Value::Kind::Float);
    EXPECT_EQ(parse("-3")->kind, Value::Kind::Negative);
    EXPECT_EQ(parse("1e3")->kind, Value::Kind::Float);
    EXPECT_EQ(parse("1.0")->kind, Value::Kind::Float);
    // A leading minus makes an integer Negative even when its value is zero.
    EXPECT_EQ(parse("-0").value().kind, Value::Kind::Negative);
    // Out-of-range numbers become infinity with the matching sign.
    EXPECT_EQ(parse("1e400").value().floating, INFINITY);
    EXPECT_EQ(parse("-1e400").value().floating, -INFINITY);
    // The text's own 0e0 stays zero.
    EXPECT_EQ(parse("0e0").value().floating, 0.0);
    // The sign of a negative zero written with an exponent survives.
    EXPECT_TRUE(std::signbit(parse("-0e0").value().floating));
    // The escaped quote decodes to a plain quote, and text that looks like a number stays a
    // string.
    EXPECT_EQ(parse(R"(["1e400", 1e400, "\"1e400"])").value().array->at(2).string, "\"1e400");
}

TEST(JsonRecord, ObjectForm) {
    struct Case {
        std::string text;
        bool ok;
    };
    // A u64 field takes only a plain non-negative integer that fits: null, -1, -0, 1.5, 1e2, 1e400
    // and 2^64 are all refused, while unknown keys are skipped whatever they hold.
    const Case cases[] = {
        {R"({"required":"r"})", true},
        {R"({"required":"r","unknown":{"deep":[1,2,{"x":null}]}})", true},
        {R"({"count":1})", false},                                      // missing required
        {R"({"required":"r","required":"s"})", false},                  // duplicate field
        {R"({"required":"r","inner":{"on":true,"on":false}})", false},  // duplicate in nested record
        {R"({"required":"r","other":1,"other":2})", true},              // unknown keys may repeat
        {R"({"required":null})", false},                                // null for a text
        {R"({"required":5})", false},                                   // number for a text
        {R"({"required":"r","count":null})", false},                    // null for a defaulted u64
        {R"({"required":"r","count":-1})", false},
        {R"({"required":"r","count":1.5})", false},
        {R"({"required":"r","count":1e2})", false},
        {R"({"required":"r","count":18446744073709551615})", true},
        {R"({"required":"r","count":18446744073709551616})", false},
        {R"({"required":"r","count":-0})", false},
        {R"({"required":"r","count":1e400})", false},
        {R"({"required":"r","z":1e400,"y":[-1e400,{"x":1e99999}]})", true},  // skipped, well-formed
        {R"({"required":"r","inner":null})", false},
        {R"("text")", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        // read both parses the text and fills an Outer, and returns an error text instead when
        // either step fails.
        auto r = read(c.text, outer_record());
        EXPECT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? "ok" : r.error());
    }
    // Fields may come in any order; name takes null as empty, and inner keeps on at its default
    // when only sources is given.
    auto r = read(R"({"name":null,"required":"r","count":7,"inner":{"sources":3}})", outer_record());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->count, 7u);
    EXPECT_FALSE(r->name.has_value());
    EXPECT_EQ(r->inner.sources, 3u);
    EXPECT_FALSE(r->inner.on);
}

TEST(JsonRecord, ArrayForm) {
    // Optional fields without a default must be given; defaulted trailing fields may be left out.
    EXPECT_FALSE(read(R"([1])", outer_record()).has_value());
    EXPECT_FALSE(read(R"([1,null])", outer_record()).has_value());
    auto three = read(R"([1,"n","r"])", outer_record());
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->name, "n");
    EXPECT_EQ(three->required, "r");
    // The nested record takes the array form too: true for on and 2 for sources.
    EXPECT_TRUE(read(R"([1,null,"r",[true,2]])", outer_record()).has_value());
    // Five elements is one more than Outer has fields.
    auto five = read(R"([1,null,"r",{},5])", outer_record());
    ASSERT_FALSE(five.has_value());
    EXPECT_NE(five.error().find("struct Outer with 4 elements"), std::string::npos) << five.error();
}

TEST(JsonRecord, ErrorsNameTheType) {
    auto r = read(R"({"count":1})", outer_record());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("struct Outer"), std::string::npos) << r.error();
}

TEST(JsonRecord, MapsKeepLaterDuplicateAndByteOrder) {
    // The later "a" wins.
    auto m = as_string_map(*parse(R"({"a":"1","b":"2","a":"3"})"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->at("a"), "3");
    // Keys come out in byte order, not numeric order: '+' sorts before '1', and "10" sorts before
    // "9".
    auto lists = as_u64_list_map(*parse(R"({"9":[1],"10":[2,3],"+5":[]})"));
    ASSERT_TRUE(lists.has_value());
    std::string order;
    for (const auto& [k, v] : *lists) order += k + ";";
    EXPECT_EQ(order, "+5;10;9;");
    // The value must be an array, and each of its elements must be a u64.
    EXPECT_FALSE(as_u64_list_map(*parse(R"({"1":[-1]})")).has_value());
    EXPECT_FALSE(as_u64_list_map(*parse(R"({"1":null})")).has_value());
}

}  // namespace
}  // namespace quilby::json
