// Application setup: runs once on the event loop when the main window exists.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "sync/settings.h"

namespace quilby {

inline constexpr std::string_view kUploadKeyPrefix = "qbk_";

struct SetupOptions {
    // Starts the background worker; tests replace it. The default starts the real thread.
    std::function<void(AppHandle&, const Shared&)> start_worker;
};

// True when any argument, the program path included, is exactly "--hidden".
bool has_hidden_argument(const std::vector<std::string>& args);

// Loads the settings and the key, builds the shared state, the tray and the hotkey, hides the
// main window or looks for the game, and starts the worker. The error ends start-up.
std::expected<Shared, std::string> set_up_app(AppHandle& app, const std::vector<std::string>& args,
                                              SetupOptions options = {});

// The search hotkey: a key-down opens the search box.
void on_search_hotkey(AppHandle& app, const Shortcut& shortcut, bool pressed);

}  // namespace quilby
