#include "wow/wine_registry.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "wow/saved_files.h"

namespace quilby::wow {
namespace {

// A line of the file as scalar values, so that escapes and raw non-ASCII text read alike.
std::u32string scalars(std::string_view line) {
    std::u32string out;
    text::for_each_scalar(text::lossy_utf8(line), [&](char32_t c, std::size_t, std::size_t) { out += c; });
    return out;
}

int hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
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

// Reads Wine's escaped text from line[pos] up to the unescaped terminator, leaving pos after
// it. Nothing when the terminator is missing.
std::optional<std::u16string> read_escaped(const std::u32string& line, std::size_t& pos, char32_t terminator) {
    std::u16string out;
    while (pos < line.size()) {
        const char32_t c = line[pos++];
        if (c == terminator) return out;
        if (c != '\\') {
            append_unit_or_pair(out, c);
            continue;
        }
        if (pos >= line.size()) return std::nullopt;
        const char32_t e = line[pos++];
        switch (e) {
            case 'a': out += u'\a'; break;
            case 'b': out += u'\b'; break;
            case 'e': out += char16_t{27}; break;
            case 'f': out += u'\f'; break;
            case 'n': out += u'\n'; break;
            case 'r': out += u'\r'; break;
            case 't': out += u'\t'; break;
            case 'v': out += u'\v'; break;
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
    return std::nullopt;
}

std::string little_endian(const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// Registry names compare without letter case.
bool same_name(const std::u16string& a, std::string_view b) {
    return text::to_lower(utf16le_text(little_endian(a))) == text::to_lower(text::lossy_utf8(b));
}

bool starts_with(const std::u32string& s, std::size_t pos, std::u32string_view prefix) {
    return s.compare(pos, prefix.size(), prefix) == 0;
}

// Parses "(N):" after "hex" or "str"; leaves pos after the colon.
std::optional<unsigned> type_suffix(const std::u32string& line, std::size_t& pos) {
    if (pos >= line.size() || line[pos] != '(') return std::nullopt;
    unsigned type = 0;
    std::size_t p = pos + 1;
    const std::size_t first = p;
    while (p < line.size() && hex_digit(line[p]) >= 0 && p - first < 8) type = type * 16 + static_cast<unsigned>(hex_digit(line[p++]));
    if (p == first || p + 1 >= line.size() || line[p] != ')' || line[p + 1] != ':') return std::nullopt;
    pos = p + 2;
    return type;
}

// Comma-separated byte pairs; a trailing "\" continues the list on the next line.
std::optional<std::string> hex_bytes(const std::vector<std::u32string>& lines, std::size_t& index, std::size_t pos) {
    std::string out;
    const std::u32string* line = &lines[index];
    while (true) {
        while (pos < line->size() && (*line)[pos] == ' ') ++pos;
        if (pos >= line->size()) return out;
        if ((*line)[pos] == '\\') {
            if (++index >= lines.size()) return out;
            line = &lines[index];
            pos = 0;
            continue;
        }
        const int hi = hex_digit((*line)[pos]);
        const int lo = pos + 1 < line->size() ? hex_digit((*line)[pos + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        pos += 2;
        while (pos < line->size() && (*line)[pos] == ' ') ++pos;
        if (pos < line->size() && (*line)[pos] == ',') ++pos;
    }
}

// The data after "=" of a value line.
std::optional<RegistryValue> value_data(const std::vector<std::u32string>& lines, std::size_t& index,
                                        std::size_t pos) {
    const std::u32string& line = lines[index];
    RegistryValue value;
    if (starts_with(line, pos, U"str")) {
        pos += 3;
        const auto type = type_suffix(line, pos);
        if (!type || pos >= line.size() || line[pos] != '"') return std::nullopt;
        value.type = *type;
    } else if (pos < line.size() && line[pos] == '"') {
        value.type = kRegSz;
    } else if (starts_with(line, pos, U"dword:")) {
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
    } else if (starts_with(line, pos, U"hex")) {
        pos += 3;
        if (pos < line.size() && line[pos] == ':') {
            value.type = kRegBinary;
            ++pos;
        } else {
            const auto type = type_suffix(line, pos);
            if (!type) return std::nullopt;
            value.type = *type;
        }
        auto bytes = hex_bytes(lines, index, pos);
        if (!bytes) return std::nullopt;
        value.data = std::move(*bytes);
        return value;
    } else {
        return std::nullopt;
    }
    ++pos;  // the opening quote
    auto units = read_escaped(line, pos, '"');
    if (!units) return std::nullopt;
    units->push_back(u'\0');  // the registry keeps strings with their terminating NUL
    value.data = little_endian(*units);
    return value;
}

std::vector<std::u32string> file_lines(std::string_view file_text) {
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    while (start < file_text.size()) {
        std::size_t end = file_text.find('\n', start);
        if (end == std::string_view::npos) end = file_text.size();
        std::string_view line = file_text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(scalars(line));
        start = end + 1;
    }
    return lines;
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

std::optional<RegistryValue> read_registry_value(std::string_view file_text, std::string_view key_path,
                                                 std::string_view value_name) {
    const std::vector<std::u32string> lines = file_lines(file_text);
    bool in_key = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::u32string& line = lines[i];
        if (line.empty()) continue;
        if (line[0] == '[') {
            std::size_t pos = 1;
            const auto name = read_escaped(line, pos, ']');
            in_key = name && same_name(*name, key_path);
            continue;
        }
        if (!in_key) continue;
        std::size_t pos = 0;
        std::u16string name;
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            pos = 1;
            auto quoted = read_escaped(line, pos, '"');
            if (!quoted) continue;
            name = std::move(*quoted);
        } else {
            continue;
        }
        if (pos >= line.size() || line[pos] != '=' || !same_name(name, value_name)) continue;
        if (auto value = value_data(lines, i, pos + 1)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> wine_prefix() {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix && *prefix) return std::string(prefix);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    std::string path = home;
    if (path.back() != '/') path += '/';
    return path + ".wine";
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
