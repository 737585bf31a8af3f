// A reader of the registry files of a Wine prefix (system.reg is HKEY_LOCAL_MACHINE, user.reg
// HKEY_CURRENT_USER), enough to read a few values, and the prefix's drive mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilby::wow {

inline constexpr unsigned kRegSz = 1;
inline constexpr unsigned kRegExpandSz = 2;
inline constexpr unsigned kRegBinary = 3;
inline constexpr unsigned kRegDword = 4;
inline constexpr unsigned kRegMultiSz = 7;

// A value as the registry holds it: its type and its bytes (strings as little-endian UTF-16,
// quoted strings with their terminating NUL, as the registry stores them).
struct RegistryValue {
    unsigned type = 0;
    std::string data;

    bool operator==(const RegistryValue&) const = default;
};

// A value asked for: the value named value_name of the key key_path (relative to the file's
// root, "\"-separated). Key and value names compare without letter case.
struct RegistryQuery {
    std::string_view key_path;
    std::string_view value_name;
};

// The values asked for, in the text of a Wine registry file, in one pass over its bytes:
// result i answers queries[i]. The first line of a value that can be read counts.
std::vector<std::optional<RegistryValue>> read_registry_values(std::string_view file_text,
                                                               std::span<const RegistryQuery> queries);
// The same for one value.
std::optional<RegistryValue> read_registry_value(std::string_view file_text, std::string_view key_path,
                                                 std::string_view value_name);

// Little-endian UTF-16 bytes as UTF-8 text: an odd last byte is ignored, unpaired surrogates
// become U+FFFD.
std::string utf16le_text(std::string_view bytes);

// "X:\rest" (or "X:" alone) as <prefix>/dosdevices/x:/rest with "\" turned into "/" and each
// name of rest spelled as it exists on disk whatever its letter case (join_fixed_path); nothing
// for a value that is not a drive-letter path.
std::optional<std::string> prefix_path(std::string_view prefix, std::string_view windows_path);

}  // namespace quilby::wow
