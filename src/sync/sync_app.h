// The texts of the addon's SyncApp.lua: the marker that tells the addon the app is set up, the
// price table, and the rules for when the marker is rewritten.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"

namespace quilby {

// Written over the whole file when the computer is not linked (130 bytes).
inline constexpr std::string_view kUnlinkedText =
    "-- quilby Sync (the optional Windows app) rewrites this file to tell the addon it is set up "
    "on this computer.\nQuilbySyncApp = nil\n";

// Not linked: the file holds a marker ("seen =") and must become kUnlinkedText.
bool unlinked_needs_rewrite(std::string_view old_text);

// Linked: the marker is missing, a day old, or its "uploaded" disagrees with last_sync.
bool marker_needs_rewrite(std::uint64_t now, std::optional<std::uint64_t> last_sync, std::string_view old_text);

// Comment line and marker line, then the old price table (from "QuilbyPrices =") unchanged.
std::string marker_text(std::uint64_t now, std::optional<std::uint64_t> last_sync, std::string_view old_text);

// The site's answer to the prices request.
struct Prices {
    std::uint64_t at = 0;
    std::optional<std::string> house;
    std::map<std::string, std::vector<std::uint64_t>> prices;  // byte order of the keys

    bool operator==(const Prices&) const = default;
};

const json::Record<Prices>& prices_record();
std::expected<Prices, std::string> read_prices(std::string_view json_text);

// The old text up to its price table, trimmed at its end, then the new "QuilbyPrices =" line.
std::string price_table_text(std::string_view old_text, std::uint64_t at, const std::optional<std::string>& house,
                             const std::map<std::string, std::vector<std::uint64_t>>& prices);

}  // namespace quilby
