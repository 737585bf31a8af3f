// Strict JSON reading: one parser for the settings file and every answer of the site.
//
// The text is parsed into a small tree that keeps every object member in order, duplicates
// included, so that each record reader can decide what a repeated key means. Records are
// described once as an ordered list of fields; the same description reads the object form
// (keys) and the array form (positions).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quilby::json {

struct Value;
using Array = std::vector<Value>;
using Members = std::vector<std::pair<std::string, Value>>;

struct Value {
    enum class Kind { Null, Bool, Negative, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t negative = 0;    // Kind::Negative (and -0)
    std::uint64_t unsigned_ = 0;  // Kind::Unsigned
    double floating = 0;          // Kind::Float: a fraction, an exponent or out of u64 range;
                                  // beyond double's range: infinity
    std::string string;           // Kind::String
    std::shared_ptr<Array> array;
    std::shared_ptr<Members> object;
};

// Words used in error texts for a value's JSON type ("null", "a string", ...).
std::string describe(const Value& value);

// Parses one JSON value: only space, tab, LF and CR as white space, nothing but white space
// after the value, no byte-order mark, no raw NUL, nesting at most 128 levels, valid UTF-8 in
// strings. Numbers of any size are well-formed.
std::expected<Value, std::string> parse(std::string_view text);

// A field reader turns one JSON value into the field of T, or returns an error text.
template <class T>
using FieldRead = std::function<std::optional<std::string>(const Value&, T&)>;

enum class Presence {
    Required,   // missing key or short array: error
    Optional,   // missing key: stays absent; in the array form it must be present (null = absent)
    Defaulted,  // missing key or a left-out trailing element: keeps the default
};

template <class T>
struct Field {
    std::string_view name;
    Presence presence;
    FieldRead<T> read;
};

template <class T>
struct Record {
    std::string_view name;  // "Config", "Linked", ...: error texts say "struct <name>"
    std::vector<Field<T>> fields;
};

// Reads a value by a record description; starts from a default-constructed T, whose members
// hold the defaults.
template <class T>
std::expected<T, std::string> read_record(const Value& value, const Record<T>& record);

// parse + read_record
template <class T>
std::expected<T, std::string> read(std::string_view text, const Record<T>& record) {
    auto value = parse(text);
    if (!value) return std::unexpected(value.error());
    return read_record(*value, record);
}

// --- value readers, each usable as a field reader through the helpers below ---
std::expected<bool, std::string> as_bool(const Value& v);
std::expected<std::uint64_t, std::string> as_u64(const Value& v);
std::expected<std::string, std::string> as_string(const Value& v);
// An object of strings; a key given twice keeps the later value.
std::expected<std::map<std::string, std::string>, std::string> as_string_map(const Value& v);
// An object of arrays of u64, ordered by the byte order of its keys; a key given twice keeps
// the later value.
std::expected<std::map<std::string, std::vector<std::uint64_t>>, std::string> as_u64_list_map(const Value& v);

// Field helpers: a member pointer and a value reader make a field.
template <class T, class M, class F>
Field<T> field(std::string_view name, Presence presence, M T::*member, F reader) {
    return Field<T>{name, presence, [member, reader](const Value& v, T& out) -> std::optional<std::string> {
                        auto r = reader(v);
                        if (!r) return r.error();
                        out.*member = std::move(*r);
                        return std::nullopt;
                    }};
}

// A field of type std::optional<X>: null reads as absent.
template <class T, class X, class F>
Field<T> nullable(std::string_view name, Presence presence, std::optional<X> T::*member, F reader) {
    return Field<T>{name, presence, [member, reader](const Value& v, T& out) -> std::optional<std::string> {
                        if (v.kind == Value::Kind::Null) {
                            out.*member = std::nullopt;
                            return std::nullopt;
                        }
                        auto r = reader(v);
                        if (!r) return r.error();
                        out.*member = std::move(*r);
                        return std::nullopt;
                    }};
}

// A nested record field.
template <class T, class N>
Field<T> nested(std::string_view name, Presence presence, N T::*member, const Record<N>& record) {
    return Field<T>{name, presence, [member, &record](const Value& v, T& out) -> std::optional<std::string> {
                        auto r = read_record(v, record);
                        if (!r) return r.error();
                        out.*member = std::move(*r);
                        return std::nullopt;
                    }};
}

template <class T>
std::expected<T, std::string> read_record(const Value& value, const Record<T>& record) {
    T out{};
    const std::string type = "struct " + std::string(record.name);
    if (value.kind == Value::Kind::Array) {
        const Array& items = *value.array;
        if (items.size() > record.fields.size()) {
            return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected " + type + " with " +
                                   std::to_string(record.fields.size()) + " elements");
        }
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            const Field<T>& f = record.fields[i];
            if (i >= items.size()) {
                if (f.presence == Presence::Defaulted) continue;
                return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected " + type +
                                       " with " + std::to_string(record.fields.size()) + " elements");
            }
            if (auto err = f.read(items[i], out)) return std::unexpected(*err);
        }
        return out;
    }
    if (value.kind != Value::Kind::Object) {
        return std::unexpected("invalid type: " + describe(value) + ", expected " + type);
    }
    std::vector<bool> seen(record.fields.size(), false);
    for (const auto& [key, member] : *value.object) {
        std::size_t i = 0;
        while (i < record.fields.size() && record.fields[i].name != key) ++i;
        if (i == record.fields.size()) continue;  // unknown key: skipped
        if (seen[i]) return std::unexpected("duplicate field `" + key + "` in " + type);
        seen[i] = true;
        if (auto err = record.fields[i].read(member, out)) return std::unexpected(*err);
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (!seen[i] && record.fields[i].presence == Presence::Required) {
            return std::unexpected("missing field `" + std::string(record.fields[i].name) + "` in " + type);
        }
    }
    return out;
}

}  // namespace quilby::json
