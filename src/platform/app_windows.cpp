/*
 * Brings the main and search windows forward through AppHandle requests and ignores every result.
 * The search window is built on first use with a small, fixed, always-on-top layout. Later calls
 * show it again and send "search-shown" with a null payload.
 */
#include "platform/app_windows.h"

namespace quilby {

void show_main_window(AppHandle& app) {
    if (!app.window_exists(kMainWindow)) return;
    // Each request runs whatever the one before it gave.
    (void)app.window_show(kMainWindow);
    (void)app.window_unminimize(kMainWindow);
    (void)app.window_focus(kMainWindow);
}

void show_search_window(AppHandle& app) {
    if (app.window_exists(kSearchWindow)) {
        (void)app.window_show(kSearchWindow);
        (void)app.window_unminimize(kSearchWindow);
        (void)app.window_focus(kSearchWindow);
        (void)app.emit("search-shown", "null");
        return;
    }
    // On this first call the new window's page receives no "search-shown".
    WindowSetup setup;
    setup.label = kSearchWindow;
    setup.page = "search.html";
    setup.title = "Search quilby";
    setup.width = 560;
    setup.height = 132;
    setup.resizable = false;
    setup.minimizable = false;
    setup.maximizable = false;
    setup.always_on_top = true;
    setup.skip_taskbar = true;
    setup.centered = true;
    setup.focused = true;
    (void)app.create_window(setup);
}

}  // namespace quilby
