// Downloading the QuilbyLedger addon from the site and unpacking it into a flavour folder,
// and asking the site for the version it offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quilby::wow {

// At most this many bytes of the archive are read; a longer body is cut.
inline constexpr std::size_t kAddonDownloadLimit = 5'000'000;
// At most this many bytes are unpacked from it, all files together; far above any real addon.
inline constexpr std::uint64_t kAddonUnpackLimit = 100'000'000;

// The install_addon command's job: GET {base}/static/downloads/QuilbyLedger.zip and unpack the
// entries below its QuilbyLedger folder into <folder>/Interface/AddOns/QuilbyLedger.
// Success, or the user message.
std::expected<void, std::string> download_and_install_addon(const std::string& folder);

// The latest_addon command's job: the trimmed text of {base}/static/downloads/version.txt
// when it is 1 to 19 bytes long.
std::optional<std::string> fetch_latest_addon_version();

}  // namespace quilby::wow
