// The status record that the pages show, and the "status" event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// The IPC result body of a command that answers with the state.
std::string status_response(Status status);
// The get_status command: the fresh record as its IPC result body.
std::string get_status(AppHandle& app, const Shared& shared);

std::string effective_schedule(const Config& settings);
std::optional<std::uint64_t> schedule_minutes(std::string_view schedule);

// The last component of a folder path as text; nullopt for "/" or a path ending in "..".
std::optional<std::string> flavour_of(std::string_view folder);

// Where the computer's name is looked up: an environment variable by name, then the
// system's host name. Either may give nothing.
struct ComputerNameSource {
    std::function<std::optional<std::string>(const char* name)> env;
    std::function<std::optional<std::string>()> host_name;
};
// The process environment and gethostname().
const ComputerNameSource& system_computer_name();

std::string device_name(const std::optional<std::string>& stored);
std::string device_name(const std::optional<std::string>& stored, const ComputerNameSource& source);

}  // namespace quilby
