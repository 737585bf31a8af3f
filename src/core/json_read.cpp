#include "core/json_read.h"

#include <nlohmann/json.hpp>

namespace quilby::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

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
    bool number_integer(std::int64_t n) {
        Value v;
        if (n >= 0) {
            // "-0" reaches here as 0
            v.kind = Value::Kind::Unsigned;
            v.unsigned_ = static_cast<std::uint64_t>(n);
        } else {
            v.kind = Value::Kind::Negative;
            v.negative = n;
        }
        return put(std::move(v));
    }
    bool number_unsigned(std::uint64_t n) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_ = n;
        return put(std::move(v));
    }
    bool number_float(double d, const std::string&) {
        Value v;
        v.kind = Value::Kind::Float;
        v.floating = d;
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

}  // namespace

std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::Negative: return "integer `" + std::to_string(v.negative) + "`";
        case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_) + "`";
        case Value::Kind::Float: return "floating point `" + std::to_string(v.floating) + "`";
        case Value::Kind::String: return "string \"" + v.string + "\"";
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

std::expected<Value, std::string> parse(std::string_view text) {
    // nlohmann skips a byte-order mark; we must not.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("expected value at line 1 column 1"));
    }
    Builder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true);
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
