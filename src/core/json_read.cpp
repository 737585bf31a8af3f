#include "core/json_read.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quilby::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Stand-ins for numbers beyond double's range (see with_overflow_stand_ins).
constexpr std::string_view kHugeStandIn = "0e0";
constexpr std::string_view kNegativeHugeStandIn = "-0e0";

// Builds the tree; refuses to go deeper than kMaxDepth.
class Builder {
public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = std::vector<std::uint8_t>;

    bool null() { return put(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = b;
        return put(std::move(v));
    }
    // nlohmann reports every number written with a minus sign here, "-0" as 0.
    bool number_integer(std::int64_t n) {
        Value v;
        v.kind = Value::Kind::Negative;
        v.negative = n;
        return put(std::move(v));
    }
    bool number_unsigned(std::uint64_t n) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_ = n;
        return put(std::move(v));
    }
    bool number_float(double d, const std::string& token) {
        Value v;
        v.kind = Value::Kind::Float;
        v.floating = d;
        if (token == kHugeStandIn) v.floating = std::numeric_limits<double>::infinity();
        if (token == kNegativeHugeStandIn) v.floating = -std::numeric_limits<double>::infinity();
        return put(std::move(v));
    }
    bool string(std::string& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.string = std::move(s);
        return put(std::move(v));
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) {
        Value v;
        v.kind = Value::Kind::Object;
        v.object = std::make_shared<Members>();
        return open(std::move(v));
    }
    bool key(std::string& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        Value v;
        v.kind = Value::Kind::Array;
        v.array = std::make_shared<Array>();
        return open(std::move(v));
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the sentence.
        if (auto pos = error_.find("] "); pos != std::string::npos) error_.erase(0, pos + 2);
        return false;
    }

    std::optional<Value> root;
    std::string error_;

private:
    bool put(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.kind == Value::Kind::Array) {
            top.array->push_back(std::move(v));
        } else {
            top.object->emplace_back(std::move(pending_key_), std::move(v));
        }
        return true;
    }
    bool open(Value v) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        // Keep the key of an object member until the container is closed.
        keys_.push_back(std::move(pending_key_));
        stack_.push_back(std::move(v));
        return true;
    }
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        pending_key_ = std::move(keys_.back());
        keys_.pop_back();
        return put(std::move(done));
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::string pending_key_;
};

// The length of the JSON number at the start of text, or 0 when there is none.
std::size_t number_length(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return 0;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return 0;
    }
    return i;
}

bool beyond_double(std::string_view number) {
    // Short plain numbers are in range; strtod decides the rest, as it does for nlohmann, but
    // always with the full stop as decimal point.
    if (number.size() <= 300 && number.find_first_of("eE") == std::string_view::npos) return false;
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    const std::string copy(number);
    return std::isinf(strtod_l(copy.c_str(), nullptr, c_locale));
}

// A number beyond double's range is well-formed JSON that only a field taking it has to
// refuse, but nlohmann fails the whole parse on it. Such numbers are handed to the parser as
// the stand-in 0e0 (-0e0), padded with spaces to their length, which the builder reads as
// infinity; a text's own 0e0 (-0e0) becomes 0.0 (-0.0). Nothing when the text holds neither.
std::optional<std::string> with_overflow_stand_ins(std::string_view text) {
    std::optional<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Skip the string; its end is the first quotation mark not escaped.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const std::size_t size = std::max<std::size_t>(number_length(text.substr(i)), 1);
        const std::string_view number = text.substr(i, size);
        std::string replacement;
        if (number == kHugeStandIn || number == kNegativeHugeStandIn) {
            replacement = number.front() == '-' ? "-0.0" : "0.0";
        } else if (number.size() > 1 && beyond_double(number)) {
            replacement = number.front() == '-' ? kNegativeHugeStandIn : kHugeStandIn;
            replacement.resize(size, ' ');
        }
        if (!replacement.empty()) {
            if (!out) out.emplace(text);
            out->replace(i, size, replacement);
        }
        i += size;
    }
    return out;
}

}  // namespace

std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::Negative:
            return "integer `" + (v.negative == 0 ? std::string("-0") : std::to_string(v.negative)) + "`";
        case Value::Kind::Unsigned:
            return "integer `" + std::to_string(v.unsigned_) + "`";
        case Value::Kind::Float:
            return "floating point `" + std::to_string(v.floating) + "`";
        case Value::Kind::String:
            return "string \"" + v.string + "\"";
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return "value";
}

std::expected<Value, std::string> parse(std::string_view text) {
    // nlohmann skips a byte-order mark; we must not.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("expected value at line 1 column 1"));
    }
    // nlohmann takes a NUL byte for the end of the text and would accept whatever follows it;
    // JSON has no place for a raw NUL.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("invalid character NUL"));
    }
    const std::optional<std::string> stand_ins = with_overflow_stand_ins(text);
    if (stand_ins) text = *stand_ins;
    Builder builder;
    const bool ok =
        nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    if (!ok || !builder.root) {
        return std::unexpected(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
    }
    return std::move(*builder.root);
}

std::expected<bool, std::string> as_bool(const Value& v) {
    if (v.kind != Value::Kind::Bool) return std::unexpected("invalid type: " + describe(v) + ", expected a boolean");
    return v.boolean;
}

std::expected<std::uint64_t, std::string> as_u64(const Value& v) {
    if (v.kind == Value::Kind::Unsigned) return v.unsigned_;
    if (v.kind == Value::Kind::Negative) return std::unexpected("invalid value: " + describe(v) + ", expected u64");
    return std::unexpected("invalid type: " + describe(v) + ", expected u64");
}

std::expected<std::string, std::string> as_string(const Value& v) {
    if (v.kind != Value::Kind::String) return std::unexpected("invalid type: " + describe(v) + ", expected a string");
    return v.string;
}

std::expected<std::map<std::string, std::string>, std::string> as_string_map(const Value& v) {
    if (v.kind != Value::Kind::Object) return std::unexpected("invalid type: " + describe(v) + ", expected a map");
    std::map<std::string, std::string> out;
    for (const auto& [key, member] : *v.object) {
        auto s = as_string(member);
        if (!s) return std::unexpected(s.error());
        out[key] = std::move(*s);
    }
    return out;
}

std::expected<std::map<std::string, std::vector<std::uint64_t>>, std::string> as_u64_list_map(const Value& v) {
    if (v.kind != Value::Kind::Object) return std::unexpected("invalid type: " + describe(v) + ", expected a map");
    std::map<std::string, std::vector<std::uint64_t>> out;
    for (const auto& [key, member] : *v.object) {
        if (member.kind != Value::Kind::Array) {
            return std::unexpected("invalid type: " + describe(member) + ", expected a sequence");
        }
        std::vector<std::uint64_t> list;
        list.reserve(member.array->size());
        for (const Value& item : *member.array) {
            auto n = as_u64(item);
            if (!n) return std::unexpected(n.error());
            list.push_back(*n);
        }
        out[key] = std::move(list);
    }
    return out;
}

}  // namespace quilby::json
