#include "shell/setup.h"

#include <thread>

#include "core/clock.h"
#include "hotkey/hotkey_rules.h"
#include "platform/app_windows.h"
#include "shell/tray_menu.h"
#include "site/key_store.h"
#include "sync/worker.h"
#include "wow/discovery.h"

namespace quilby {
namespace {

std::optional<std::string> stored_upload_key() {
    auto entry = site::upload_key_entry();
    if (!entry) return std::nullopt;
    auto key = entry->read();
    // A text without the prefix is treated as absent and left where it is.
    if (!key || key->size() < kUploadKeyPrefix.size() || !key->starts_with(kUploadKeyPrefix)) {
        return std::nullopt;
    }
    return std::move(*key);
}

void start_background_worker(AppHandle& app, const Shared& shared) {
    AppHandle* handle = &app;
    std::thread([handle, shared] { background_worker(*handle, shared); }).detach();
}

}  // namespace

bool has_hidden_argument(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--hidden") return true;
    }
    return false;
}

std::expected<Shared, std::string> set_up_app(AppHandle& app, const std::vector<std::string>& args,
                                              SetupOptions options) {
    auto path = default_settings_path();
    if (!path) return std::unexpected(path.error());
    // Saves cut short by a crash or a power cut each left a copy of the settings.
    remove_save_leftovers(*path);
    Config settings = load_settings(*path);
    const bool had_folder = settings.folder.has_value();

    AppState initial;
    initial.settings = std::move(settings);
    initial.settings_path = *path;
    initial.last_write = settings_file_as_saved(*path, initial.settings);
    initial.upload_key = stored_upload_key();
    initial.last_run = unix_now();
    const Shared shared = Shared::make(std::move(initial));

    std::optional<Shortcut> hotkey;
    {
        auto state = shared.app_state->lock();
        if (state->settings.hotkey.value_or(true)) hotkey = effective_hotkey(state->settings.hotkey_keys);
    }
    if (hotkey) (void)app.hotkey_register(*hotkey);

    bool linked;
    {
        auto state = shared.app_state->lock();
        linked = state->upload_key.has_value();
    }
    const bool start_hidden = linked && had_folder && has_hidden_argument(args);

    TraySetup tray = tray_setup(app, shared);
    // With the main window hidden and no tray showing the icon, nothing on the screen would
    // show that the program runs: neither after a start in the tray nor after a panel ended.
    AppHandle* handle = &app;
    tray.on_no_tray = [handle] {
        if (!handle->window_visible(kMainWindow)) show_main_window(*handle);
    };
    if (auto made = app.tray_create(std::move(tray)); !made) {
        return std::unexpected(made.error());
    }

    if (start_hidden) {
        if (app.window_exists(kMainWindow)) (void)app.window_hide(kMainWindow);
    } else if (!had_folder) {
        if (auto forever = wow::first_forever_folder(wow::find_game_folders())) {
            auto state = shared.app_state->lock();
            state->settings.folder = forever->path;
            save_settings(*state);
        }
    }

    if (options.start_worker) {
        options.start_worker(app, shared);
    } else {
        start_background_worker(app, shared);
    }
    return shared;
}

void on_search_hotkey(AppHandle& app, const Shortcut& /*shortcut*/, bool pressed) {
    if (pressed) show_search_window(app);
}

}  // namespace quilby
