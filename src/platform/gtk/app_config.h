// The fixed application configuration, compiled into the program.
#pragma once

#include <array>
#include <string_view>

#include "platform/app_handle.h"
#include "sync/settings.h"

namespace quilby::app_config {

inline constexpr std::string_view kProductName = "quilby Sync";
// The version and the application id are the settings' own (kVersion, kAppId).

// The one window the framework makes at start-up.
inline WindowSetup main_window() {
    WindowSetup setup;
    setup.label = "main";
    setup.page = "index.html";
    setup.title = "quilby Sync";
    setup.width = 980;
    setup.height = 590;
    setup.resizable = false;
    setup.centered = true;
    return setup;
}

// The pages' policy; the scripts' hashes are added to script-src when a page is served.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The framework commands the pages may call, and the windows that may call them. The program's
// own commands need no grant.
struct Grant {
    std::array<std::string_view, 2> windows;
    std::array<std::string_view, 2> commands;
};
inline constexpr Grant kGrant{
    {"main", "search"},
    {"plugin:event|listen", "plugin:event|unlisten"},
};

}  // namespace quilby::app_config
