#include "platform/linux/xdg_open.h"

#include <glib.h>

namespace quilby {

std::expected<void, std::string> XdgOpener::open_url(const std::string& url) {
    // The address is one argument of its own: no shell ever sees it. Without
    // G_SPAWN_DO_NOT_REAP_CHILD GLib spawns through an intermediate child that it reaps at
    // once, so the opener (which may wait for the browser) never leaves a zombie behind.
    gchar* argv[] = {const_cast<gchar*>(program_.c_str()), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
        std::string message = error ? error->message : "cannot start " + program_;
        g_clear_error(&error);
        return std::unexpected(message);
    }
    return {};
}

}  // namespace quilby
