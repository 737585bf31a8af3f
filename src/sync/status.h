// The status record that the pages show, and the "status" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "sync/settings.h"
#include "wow/saved_files.h"

namespace quilby {

struct Status {
    bool linked = false;
    bool linking = false;
    std::optional<std::string> link_code;
    std::optional<std::string> account_name;
    std::string device;
    std::optional<std::string> folder;
    std::optional<std::string> flavour;
    std::vector<wow::SavedFile> files;
    std::optional<std::string> addon_version;
    std::string schedule;
    std::optional<std::uint64_t> next_check;
    bool autostart = false;
    bool hotkey = true;
    bool hotkey_taken = false;
    std::string hotkey_keys;
    std::optional<std::uint64_t> last_sync;
    std::optional<std::string> last_message;
    std::optional<std::string> error;
    std::string version;
};

// Takes app_state itself: the caller must not hold it.
Status build_status(AppHandle& app, AppStateCell& app_state);
// Compact JSON text, 19 keys in order.
std::string serialize_status(const Status& status);
// build_status + app-wide "status" event; every failure is dropped.
void emit_status(AppHandle& app, AppStateCell& app_state);

std::string effective_schedule(const Config& settings);
std::optional<std::uint64_t> schedule_minutes(std::string_view schedule);
std::string device_name(const std::optional<std::string>& stored);

}  // namespace quilby
