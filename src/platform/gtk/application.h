// The desktop application: one copy per user, the configured main window with its page, the
// platform services, and the program's hooks, run on the GTK event loop.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"
#include "platform/shortcut.h"

namespace quilby {

struct Hooks {
    // Once, on the event loop, after the window "main" exists; args are the process's command
    // line, program path included. An error ends start-up.
    std::function<std::expected<void, std::string>(AppHandle& app, const std::vector<std::string>& args)> setup;
    // The program's own IPC commands (every name that does not begin with "plugin:").
    CommandHandler dispatch;
    // A registered global hotkey went down (pressed) or up.
    std::function<void(AppHandle& app, const Shortcut& shortcut, bool pressed)> on_hotkey;
    // In the running copy, when the program is started again: that start's arguments and
    // working folder.
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)> on_second_start;
    // A window's close request (close button, Alt+F4); true refuses the close.
    std::function<bool(AppHandle& app, std::string_view label)> on_close_requested;
};

// Runs the application until it is told to exit; the process's exit status. A second start
// hands its command line to the running copy and returns 0, with or without a display; with no
// usable session bus it cannot, says so on standard error and returns 0 all the same. When the
// application cannot be built, writes "quilby Sync could not start: {error}" to standard error
// and returns 1.
int run_application(int argc, char** argv, Hooks hooks);

}  // namespace quilby
