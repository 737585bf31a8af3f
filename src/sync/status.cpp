/*
 * Builds a snapshot of the app's state for the pages, turns it into compact JSON with its keys in
 * a fixed order, and either sends it as the app-wide "status" event or returns it as an IPC result
 * body. build_status reads everything under one state lock, scans the stored folder for saved
 * files, and asks the app handle about autostart and the hotkey. Helpers normalise the upload
 * schedule and turn it into minutes, derive the flavour from the folder's last path component, and
 * choose a device name: a stored one, or else a filtered computer name from the environment or the
 * host name.
 */
#include "sync/status.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "core/json_write.h"
#include "core/text.h"
#include "hotkey/hotkey_rules.h"

namespace quilby {
namespace {

// An absent value becomes JSON null, so its key is still written.
json::Ordered optional_text(const std::optional<std::string>& v) {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

json::Ordered optional_number(const std::optional<std::uint64_t>& v) {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

// Only ASCII letters, digits, space and . _ ( ) - pass. Every byte of a multi-byte UTF-8 character
// falls outside these ranges, whether char is signed or not.
bool allowed_in_device_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
           c == '_' || c == '(' || c == ')' || c == '-';
}

// The first source that gives valid text wins; an empty value still counts as given.
std::string computer_name(const ComputerNameSource& source) {
    // COMPUTERNAME is tried before HOSTNAME.
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        // Without an environment lookup, both variables are skipped and only the host name is
        // tried.
        if (!source.env) break;
        auto value = source.env(name);
        // A value that is not valid UTF-8 falls through to the next source instead of ending the
        // search.
        if (value && text::is_valid_utf8(*value)) return *value;
    }
    if (source.host_name) {
        auto value = source.host_name();
        if (value && text::is_valid_utf8(*value)) return *value;
    }
    // Nothing usable from any source; device_name then answers "My computer".
    return {};
}

}  // namespace

// Keys come out in insertion order. Each saved file becomes an object with four keys, and every
// absent optional becomes null.
std::string serialize_status(const Status& s) {
    json::Ordered files = json::Ordered::array();
    for (const wow::SavedFile& f : s.files) {
        json::Ordered file = json::Ordered::object();
        file["account"] = f.account;
        file["path"] = f.path;
        file["modified"] = f.modified;
        file["size"] = f.size;
        files.push_back(std::move(file));
    }
    json::Ordered doc = json::Ordered::object();
    doc["linked"] = s.linked;
    doc["linking"] = s.linking;
    doc["link_code"] = optional_text(s.link_code);
    doc["account_name"] = optional_text(s.account_name);
    doc["device"] = s.device;
    doc["folder"] = optional_text(s.folder);
    doc["flavour"] = optional_text(s.flavour);
    doc["files"] = std::move(files);
    doc["addon_version"] = optional_text(s.addon_version);
    doc["schedule"] = s.schedule;
    doc["next_check"] = optional_number(s.next_check);
    doc["autostart"] = s.autostart;
    doc["hotkey"] = s.hotkey;
    doc["hotkey_taken"] = s.hotkey_taken;
    doc["hotkey_keys"] = s.hotkey_keys;
    doc["last_sync"] = optional_number(s.last_sync);
    doc["last_message"] = optional_text(s.last_message);
    doc["error"] = optional_text(s.error);
    doc["version"] = s.version;
    return json::compact(doc);
}

// The caller must not already hold app_state. The file scan and both app-handle queries run while
// the lock is held.
Status build_status(AppHandle& app, AppStateCell& app_state) {
    Status s;
    // One lock for the whole build, so every field comes from one moment of the state.
    auto state = app_state.lock();
    const Config& settings = state->settings;
    // Without a folder, flavour and addon_version stay empty and the file list stays empty.
    if (settings.folder) {
        s.flavour = flavour_of(*settings.folder);
        s.files = wow::list_saved_files(*settings.folder);
        s.addon_version = wow::installed_addon_version(*settings.folder);
    }
    s.schedule = effective_schedule(settings);
    // "saved" and "manual" give no minutes, so next_check stays null. With schedule "5" and
    // last_run 1000, next_check is 1000 + 5 * 60 = 1300.
    if (auto minutes = schedule_minutes(s.schedule)) s.next_check = state->last_run + *minutes * 60;
    s.linked = state->upload_key.has_value();
    s.linking = state->linking;
    s.link_code = state->link_code;
    s.account_name = settings.account_name;
    // A stored device name wins; otherwise the filtered computer name is used.
    s.device = device_name(settings.device);
    s.folder = settings.folder;
    s.last_message = settings.last_message;
    s.error = state->error;
    auto autostart = app.autostart_is_enabled();
    // A query that gives no value counts as off.
    s.autostart = autostart && *autostart;
    // A hotkey setting that was never stored counts as on.
    s.hotkey = settings.hotkey.value_or(true);
    // This is true only when the hotkey is on and its key combination is not registered. With the
    // hotkey off, it is always false.
    s.hotkey_taken = s.hotkey && !app.hotkey_is_registered(effective_hotkey(settings.hotkey_keys));
    s.hotkey_keys = effective_hotkey_keys(settings.hotkey_keys);
    s.last_sync = settings.last_sync;
    s.version = std::string(kVersion);
    return s;
}

// A failed emit is ignored.
void emit_status(AppHandle& app, AppStateCell& app_state) {
    (void)app.emit("status", serialize_status(build_status(app, app_state)));
}

std::string get_status(AppHandle& app, const Shared& shared) {
    return status_response(build_status(app, *shared.app_state));
}

// Status is taken by value and serialised as it is.
std::string status_response(Status status) { return serialize_status(status); }

// A stored schedule is kept only if it is one of the five listed values. A missing or unknown
// value such as "15" falls back to "manual" when paused and to "saved" otherwise.
std::string effective_schedule(const Config& settings) {
    if (settings.schedule) {
        for (std::string_view allowed : {"saved", "1", "5", "10", "manual"}) {
            if (*settings.schedule == allowed) return *settings.schedule;
        }
    }
    return settings.paused ? "manual" : "saved";
}

// Accepts one leading "+", then ASCII digits. "+5" gives 5, while "+", "saved", "5m" and "0" give
// nothing, so zero never becomes an interval.
std::optional<std::uint64_t> schedule_minutes(std::string_view schedule) {
    if (!schedule.empty() && schedule.front() == '+') schedule.remove_prefix(1);
    if (schedule.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : schedule) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits in 64 bits exactly when value is at most (UINT64_MAX - digit) /
        // 10 with floor division, so this catches overflow before it happens.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0) return std::nullopt;
    return value;
}

// Splits on '/' only and keeps the last part that names a folder. For example, "/games/_retail_/"
// gives the parts "", "games", "_retail_" and "", so the result is "_retail_".
std::optional<std::string> flavour_of(std::string_view folder) {
    std::string_view last;
    bool any = false;
    std::size_t start = 0;
    // The loop uses <= so that the part after the final separator is visited. start becomes size +
    // 1 after the last part, which ends the loop.
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        const std::string_view part = folder.substr(start, end - start);
        // Empty parts (repeated or trailing separators) and "." name no folder of their own.
        if (!part.empty() && part != ".") {
            last = part;
            any = true;
        }
        start = end + 1;
    }
    // "/" and "" yield no part, and a path whose last part is ".." names no folder; both give
    // nullopt.
    if (!any || last == "..") return std::nullopt;
    return text::lossy_utf8(last);
}

// A function-local static, so it is built once on first use and the same object is returned on
// every later call.
const ComputerNameSource& system_computer_name() {
    static const ComputerNameSource source{[](const char* name) -> std::optional<std::string> {
                                               const char* value = std::getenv(name);
                                               if (!value) return std::nullopt;
                                               return std::string(value);
                                           },
                                           []() -> std::optional<std::string> {
                                               // The buffer is zero-filled and gethostname is given
                                               // one byte less, so the last byte stays zero and the
                                               // text is terminated even if the name is cut short.
                                               char buffer[HOST_NAME_MAX + 1] = {};
                                               if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
                                               return std::string(buffer);
                                           }};
    return source;
}

// Uses the process environment and the system host name.
std::string device_name(const std::optional<std::string>& stored) {
    return device_name(stored, system_computer_name());
}

std::string device_name(const std::optional<std::string>& stored, const ComputerNameSource& source) {
    // A stored name is returned as it is, even when it is empty.
    if (stored) return *stored;
    // Non-ASCII characters are dropped whole, so walking bytes of valid UTF-8 is enough.
    std::string kept;
    for (char c : computer_name(source)) {
        if (!allowed_in_device_name(c)) continue;
        kept.push_back(c);
        // The cap of 40 counts kept characters before trimming, so the result can be shorter than
        // 40.
        if (kept.size() == 40) break;
    }
    const std::string_view trimmed = text::trim(kept);
    // For example, a computer name made only of non-ASCII characters or spaces ends up empty here.
    if (trimmed.empty()) return "My computer";
    return std::string(trimmed);
}

}  // namespace quilby
