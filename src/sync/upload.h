// Uploading the addon's saved files to the site.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "sync/settings.h"

namespace quilby {

// The site's answer to an accepted upload. Only `new_records` is used.
struct LootSummary {
    bool on = false;
    std::uint64_t sources = 0;
};
struct UploadResult {
    std::uint64_t new_records = 0;  // "new"
    std::uint64_t total = 0;
    std::string addon_version;
    LootSummary loot;
};
// By the strict reading rules: a null field, a wrong type or a repeated key is an error.
std::expected<UploadResult, std::string> read_upload_result(std::string_view text);

inline constexpr std::uint64_t kMaxUploadBytes = 6'000'000;

// One run over the saved files of the stored folder; every outcome goes into the state, the
// settings file, the "status" event and (with notify) a desktop notification.
void upload_saved_files(AppHandle& app, const Shared& shared, bool forced, bool notify);
// The same with another clock (tests; the default is unix_now).
void upload_saved_files(AppHandle& app, const Shared& shared, bool forced, bool notify,
                        const std::function<std::uint64_t()>& now);

// The sync_now command's job and the tray item's thread body.
void sync_now_job(AppHandle& app, const Shared& shared);
void tray_sync_thread(AppHandle& app, const Shared& shared);

}  // namespace quilby
