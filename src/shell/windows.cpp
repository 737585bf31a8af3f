/*
 * Brings the app's windows to the front. The main window is shown only when it already exists. The
 * search window is either reused or else created as a small, fixed-size, topmost, centered panel
 * that stays off the taskbar.
 */
#include "shell/windows.h"

namespace quilby {

void show_main_window(AppHandle& app) {
    // Nothing is created here: without a main window the call does nothing.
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
    WindowSpec spec;
    spec.label = kSearchWindow;
    spec.page = "search.html";
    spec.title = "Search quilby";
    spec.width = 560;
    spec.height = 132;
    spec.resizable = false;
    spec.minimizable = false;
    spec.maximizable = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.centered = true;
    spec.focused = true;
    (void)app.create_window(spec);
}

}  // namespace quilby
