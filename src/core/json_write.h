// JSON writing: the pretty form of settings.json and the compact form of IPC answers and events.
// Strings: quote and backslash escaped, \b \t \n \f \r, other controls as \u00xx (lower case),
// U+007F and everything non-ASCII unchanged; invalid UTF-8 is replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quilby::json {

using Ordered = nlohmann::ordered_json;

// Two-space indent, "key": value, {} for an empty object, no final line feed.
std::string pretty(const Ordered& value);
// No white space between tokens.
std::string compact(const Ordered& value);

}  // namespace quilby::json
