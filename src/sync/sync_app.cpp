/*
 * Writes the text of the addon's SyncApp file and decides when it must be rewritten. The file
 * holds a comment, a marker line with the app version, a "seen" time and an optional "uploaded"
 * time, and after those a "QuilbyPrices =" table built from the site's prices answer. marker_text
 * keeps the old table from its marker onward, and price_table_text keeps everything before it, so
 * each part can be replaced without losing the other. The prices answer is read from JSON through
 * a static field record.
 */
#include "sync/sync_app.h"

#include "core/text.h"
#include "sync/settings.h"
#include "wow/saved_files.h"

namespace quilby {
namespace {

// Both the search keys and the written keys contain the text "key =", so what is written here is
// what number_after and find look for later.
constexpr std::string_view kSeen = "seen =";
constexpr std::string_view kUploaded = "uploaded =";
constexpr std::string_view kPricesMarker = "QuilbyPrices =";
constexpr std::string_view kMarkerComment =
    "-- Written by quilby Sync so the addon knows the app is set up on this computer.\n";
// An age of 86,400 seconds or more (a full day) forces a rewrite.
constexpr std::uint64_t kMarkerMaxAge = 86'399;
constexpr std::size_t kHouseMax = 60;
constexpr std::size_t kValuesMax = 4;
constexpr std::size_t kEntriesMax = 15'000;

// An optional "+", then ASCII digits only, at most 4,294,967,295.
std::optional<std::uint32_t> parse_u32(std::string_view key) {
    if (key.starts_with('+')) key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        // The bound is checked after each digit, so value never exceeds UINT32_MAX * 10 + 9 and
        // cannot overflow. Leading zeros are accepted: "007" gives 7.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Keeps at most 60 ASCII letters, digits, hyphens and spaces, and drops every other character.
// This leaves no quote or backslash that could end the quoted house string early.
std::string clean_house(const std::optional<std::string>& house) {
    std::string out;
    if (!house) return out;
    for (char c : *house) {
        if (out.size() == kHouseMax) break;
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ' ';
        if (keep) out += c;
    }
    return out;
}

}  // namespace

// Any occurrence of "seen =" anywhere in the text counts.
bool unlinked_needs_rewrite(std::string_view old_text) { return old_text.find(kSeen) != std::string_view::npos; }

bool marker_needs_rewrite(std::uint64_t now, std::optional<std::uint64_t> last_sync, std::string_view old_text) {
    const auto seen = wow::number_after(old_text, kSeen);
    if (!seen) return true;
    // A "seen" time in the future counts as age 0.
    const std::uint64_t age = now > *seen ? now - *seen : 0;
    if (age > kMarkerMaxAge) return true;
    // Compares as optionals, so a missing "uploaded" matches a missing last_sync. A value of 5
    // against a last_sync of 6 forces a rewrite.
    return wow::number_after(old_text, kUploaded) != last_sync;
}

std::string marker_text(std::uint64_t now, std::optional<std::uint64_t> last_sync, std::string_view old_text) {
    std::string out(kMarkerComment);
    out += "QuilbySyncApp = { version = \"";
    out += kVersion;
    out += "\", seen = ";
    out += std::to_string(now);
    if (last_sync) {
        out += ", uploaded = ";
        out += std::to_string(*last_sync);
    }
    out += " }\n";
    // Everything from the price marker to the end of the old text is kept unchanged.
    if (const std::size_t table = old_text.find(kPricesMarker); table != std::string_view::npos) {
        out += old_text.substr(table);
    }
    return out;
}

const json::Record<Prices>& prices_record() {
    using json::Presence;
    static const json::Record<Prices> record{
        "Prices",
        {
            json::field("at", Presence::Defaulted, &Prices::at, json::as_u64),
            json::nullable("house", Presence::Defaulted, &Prices::house, json::as_string),
            json::field("prices", Presence::Defaulted, &Prices::prices, json::as_u64_list_map),
        }};
    return record;
}

std::expected<Prices, std::string> read_prices(std::string_view json_text) {
    return json::read(json_text, prices_record());
}

std::string price_table_text(std::string_view old_text, std::uint64_t at, const std::optional<std::string>& house,
                             const std::map<std::string, std::vector<std::uint64_t>>& prices) {
    const std::size_t table = old_text.find(kPricesMarker);
    // With no marker, the whole old text is kept. Trimming its end and adding one newline leaves
    // exactly one line break before the table.
    std::string out(text::trim_end(old_text.substr(0, table)));
    out += '\n';
    out += kPricesMarker;
    out += " { at = ";
    out += std::to_string(at);
    out += ", house = \"";
    out += clean_house(house);
    out += "\", p = {";
    std::size_t written = 0;
    // The map orders keys by bytes, so "100" comes before "20". The cap counts only entries that
    // are written; skipped keys do not use it up.
    for (const auto& [key, values] : prices) {
        if (written == kEntriesMax) break;
        const auto id = parse_u32(key);
        // Skips keys that are not unsigned 32-bit numbers, empty value lists, and lists whose
        // first value is zero.
        if (!id || values.empty() || values.front() == 0) continue;
        out += '[';
        out += std::to_string(*id);
        out += "]={";
        // At most four values per entry, comma-separated. {"17": [5, 3]} becomes "[17]={5,3},",
        // and Lua table constructors accept the trailing comma.
        for (std::size_t i = 0; i < values.size() && i < kValuesMax; ++i) {
            if (i > 0) out += ',';
            out += std::to_string(values[i]);
        }
        out += "},";
        ++written;
    }
    out += "} }\n";
    return out;
}

}  // namespace quilby
