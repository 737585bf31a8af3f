#include "wow/wine_registry.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "wow/saved_files.h"

namespace quilby::wow {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file's lines one after another, each without its line feed and a carriage return
// before it; views into the file's bytes, nothing copied.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        if (next_ >= text_.size()) return false;
        const auto* feed = static_cast<const char*>(std::memchr(text_.data() + next_, '\n', text_.size() - next_));
        const std::size_t end = feed ? static_cast<std::size_t>(feed - text_.data()) : text_.size();
        line = text_.substr(next_, end - next_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        next_ = end + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t next_ = 0;
};

// The scalar value at line[pos], raw bytes that are no UTF-8 read as U+FFFD.
char32_t scalar_at(std::string_view line, std::size_t& pos) {
    const auto byte = static_cast<unsigned char>(line[pos]);
    if (byte < 0x80) {
        ++pos;
        return byte;
    }
    return text::next_scalar(line, pos);
}

void append_unit_or_pair(std::u16string& out, char32_t c) {
    if (c > 0xFFFF) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

// Reads Wine's escaped text from line[pos] up to the unescaped terminator into out, leaving
// pos after it. False when the terminator is missing.
bool read_escaped(std::string_view line, std::size_t& pos, char terminator, std::u16string& out) {
    out.clear();
    while (pos < line.size()) {
        const char32_t c = scalar_at(line, pos);
        if (c == static_cast<unsigned char>(terminator)) return true;
        if (c != '\\') {
            append_unit_or_pair(out, c);
            continue;
        }
        if (pos >= line.size()) return false;
        const char32_t e = scalar_at(line, pos);
        switch (e) {
            case 'a':
                out += u'\a';
                break;
            case 'b':
                out += u'\b';
                break;
            case 'e':
                out += char16_t{27};
                break;
            case 'f':
                out += u'\f';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'v':
                out += u'\v';
                break;
            case 'x': {
                unsigned unit = 0;
                int digits = 0;
                while (digits < 4 && pos < line.size() && hex_digit(line[pos]) >= 0) {
                    unit = unit * 16 + static_cast<unsigned>(hex_digit(line[pos++]));
                    ++digits;
                }
                out += digits ? static_cast<char16_t>(unit) : u'x';
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned unit = static_cast<unsigned>(e - '0');
                    for (int digits = 1; digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7';
                         ++digits) {
                        unit = unit * 8 + static_cast<unsigned>(line[pos++] - '0');
                    }
                    out += static_cast<char16_t>(unit);
                } else {
                    append_unit_or_pair(out, e);
                }
        }
    }
    return false;
}

std::string little_endian(std::u16string_view units) {
    std::string out;
    out.reserve(2 * units.size());
    for (char16_t u : units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// A key or value name asked for, lower-cased once for the whole file.
struct WantedName {
    explicit WantedName(std::string_view name) : lower(text::to_lower(text::lossy_utf8(name))) {
        ascii = std::ranges::all_of(lower, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    std::string lower;
    bool ascii = true;
};

// Registry names compare without letter case. Plain ASCII names, nearly all of a file's,
// compare in place; any other goes through full lower-casing.
bool same_name(std::u16string_view name, const WantedName& wanted) {
    if (std::ranges::all_of(name, [](char16_t u) { return u < 0x80; })) {
        if (!wanted.ascii || name.size() != wanted.lower.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char16_t u = name[i];
            if (u >= 'A' && u <= 'Z') u = static_cast<char16_t>(u + ('a' - 'A'));
            if (u != static_cast<unsigned char>(wanted.lower[i])) return false;
        }
        return true;
    }
    return text::to_lower(utf16le_text(little_endian(name))) == wanted.lower;
}

enum class Match { no, yes, unsure };

// Compares the name of the key line "[name] ..." with wanted straight from the line's bytes,
// stopping at the first difference: most key lines are told apart within a few bytes. Unsure
// for a name that needs decoding (an escape other than "\\", bytes outside ASCII) or a wanted
// name outside ASCII.
Match key_line_names(std::string_view line, const WantedName& wanted) {
    if (!wanted.ascii) return Match::unsure;
    const std::string_view want = wanted.lower;
    std::size_t i = 0;
    for (std::size_t pos = 1; pos < line.size();) {
        char c = line[pos];
        if (c == ']') return i == want.size() ? Match::yes : Match::no;
        if (static_cast<unsigned char>(c) >= 0x80) return Match::unsure;
        if (c == '\\') {
            if (pos + 1 >= line.size() || line[pos + 1] != '\\') return Match::unsure;
            pos += 2;
        } else {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            ++pos;
        }
        // Lower-casing keeps ASCII in ASCII and gives no letter nothing, so a name that differs
        // here differs whatever follows.
        if (i >= want.size() || want[i] != c) return Match::no;
        ++i;
    }
    return Match::no;  // no closing bracket: not a key that can be read
}

// Parses "(N):" after "hex" or "str"; leaves pos after the colon.
std::optional<unsigned> type_suffix(std::string_view line, std::size_t& pos) {
    if (pos >= line.size() || line[pos] != '(') return std::nullopt;
    unsigned type = 0;
    std::size_t p = pos + 1;
    const std::size_t first = p;
    while (p < line.size() && hex_digit(line[p]) >= 0 && p - first < 8)
        type = type * 16 + static_cast<unsigned>(hex_digit(line[p++]));
    if (p == first || p + 1 >= line.size() || line[p] != ')' || line[p + 1] != ':') return std::nullopt;
    pos = p + 2;
    return type;
}

// Comma-separated byte pairs; a trailing "\" continues the list on the next line.
std::optional<std::string> hex_bytes(Lines& lines, std::string_view line, std::size_t pos) {
    std::string out;
    while (true) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) return out;
        if (line[pos] == '\\') {
            if (!lines.next(line)) return out;
            pos = 0;
            continue;
        }
        const int hi = hex_digit(line[pos]);
        const int lo = pos + 1 < line.size() ? hex_digit(line[pos + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        pos += 2;
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos < line.size() && line[pos] == ',') ++pos;
    }
}

// The data after "=" of a value line; a hex list takes the lines that continue it from lines.
std::optional<RegistryValue> value_data(Lines& lines, std::string_view line, std::size_t pos) {
    RegistryValue value;
    const std::string_view rest = line.substr(pos);
    if (rest.starts_with("str")) {
        pos += 3;
        const auto type = type_suffix(line, pos);
        if (!type || pos >= line.size() || line[pos] != '"') return std::nullopt;
        value.type = *type;
    } else if (rest.starts_with('"')) {
        value.type = kRegSz;
    } else if (rest.starts_with("dword:")) {
        pos += 6;
        std::uint32_t number = 0;
        int digits = 0;
        while (pos < line.size() && hex_digit(line[pos]) >= 0 && digits < 8) {
            number = number * 16 + static_cast<std::uint32_t>(hex_digit(line[pos++]));
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        value.type = kRegDword;
        for (int i = 0; i < 4; ++i) value.data += static_cast<char>((number >> (8 * i)) & 0xFF);
        return value;
    } else if (rest.starts_with("hex")) {
        pos += 3;
        if (pos < line.size() && line[pos] == ':') {
            value.type = kRegBinary;
            ++pos;
        } else {
            const auto type = type_suffix(line, pos);
            if (!type) return std::nullopt;
            value.type = *type;
        }
        auto bytes = hex_bytes(lines, line, pos);
        if (!bytes) return std::nullopt;
        value.data = std::move(*bytes);
        return value;
    } else {
        return std::nullopt;
    }
    ++pos;  // the opening quote
    std::u16string units;
    if (!read_escaped(line, pos, '"', units)) return std::nullopt;
    units.push_back(u'\0');  // the registry keeps strings with their terminating NUL
    value.data = little_endian(units);
    return value;
}

}  // namespace

std::string utf16le_text(std::string_view bytes) {
    const auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    const std::size_t count = bytes.size() / 2;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            text::append_utf8(out, 0xFFFD);
        } else {
            text::append_utf8(out, u);
        }
    }
    return out;
}

std::vector<std::optional<RegistryValue>> read_registry_values(std::string_view file_text,
                                                               std::span<const RegistryQuery> queries) {
    std::vector<std::optional<RegistryValue>> found(queries.size());
    std::vector<WantedName> keys, names;
    for (const RegistryQuery& query : queries) {
        keys.emplace_back(query.key_path);
        names.emplace_back(query.value_name);
    }
    // in_key[i]: the lines since the last key line belong to query i's key.
    std::vector<char> in_key(queries.size(), 0);
    bool any_in_key = false;
    std::size_t missing = queries.size();
    std::u16string name;  // one buffer for every name read
    Lines lines(file_text);
    std::string_view line;
    while (missing > 0 && lines.next(line)) {
        if (line.empty()) continue;
        if (line[0] == '[') {
            std::optional<bool> read;  // the name decoded into name, once, when needed
            any_in_key = false;
            for (std::size_t i = 0; i < queries.size(); ++i) {
                if (found[i]) {
                    in_key[i] = 0;
                    continue;
                }
                const Match quick = key_line_names(line, keys[i]);
                if (quick == Match::unsure && !read) {
                    std::size_t pos = 1;
                    read = read_escaped(line, pos, ']', name);
                }
                in_key[i] = quick == Match::yes || (quick == Match::unsure && *read && same_name(name, keys[i]));
                any_in_key = any_in_key || in_key[i];
            }
            continue;
        }
        // Most lines are values of keys nobody asked for: only their first byte is looked at.
        if (!any_in_key) continue;
        std::size_t pos = 1;
        if (line[0] == '@') {
            name.clear();
        } else if (line[0] != '"' || !read_escaped(line, pos, '"', name)) {
            continue;
        }
        if (pos >= line.size() || line[pos] != '=') continue;
        bool wanted = false;
        for (std::size_t i = 0; i < queries.size() && !wanted; ++i) wanted = in_key[i] && same_name(name, names[i]);
        if (!wanted) continue;
        const auto value = value_data(lines, line, pos + 1);
        if (!value) continue;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (!in_key[i] || !same_name(name, names[i])) continue;
            found[i] = *value;
            in_key[i] = 0;
            --missing;
        }
    }
    return found;
}

std::optional<RegistryValue> read_registry_value(std::string_view file_text, std::string_view key_path,
                                                 std::string_view value_name) {
    const RegistryQuery query{key_path, value_name};
    return std::move(read_registry_values(file_text, {&query, 1})[0]);
}

std::optional<std::string> prefix_path(std::string_view prefix, std::string_view windows_path) {
    if (windows_path.size() < 2 || windows_path[1] != ':') return std::nullopt;
    const char letter = windows_path[0];
    const bool is_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
    if (!is_letter) return std::nullopt;
    std::string_view rest = windows_path.substr(2);
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') return std::nullopt;  // "C:dir" is relative
    // A NUL would cut the path short where the system reads it.
    if (rest.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out(prefix);
    if (out.empty() || out.back() != '/') out += '/';
    out += "dosdevices/";
    out += static_cast<char>(letter | 0x20);
    out += ':';
    // The game opens the path through Wine, which finds each name whatever its letter case.
    return join_fixed_path(std::move(out), rest);
}

}  // namespace quilby::wow
