/*
 * Builds the tray icon's menu and routes its clicks. tray_setup puts the entry list from
 * tray_menu_items together with two handlers that close over the app handle and the shared state.
 * Each menu click reaches on_tray_menu_event by its id. An id can open a window, start a
 * background sync or quit; a "page:" id passes the rest as a site path to open_site_page, which
 * drops paths outside its own list. The handlers keep a pointer to the AppHandle, so the handle
 * must outlive the tray.
 */
#include "shell/tray_menu.h"

#include <thread>

#include "platform/app_windows.h"
#include "site/client.h"
#include "sync/upload.h"

namespace quilby {

std::vector<TrayMenuItem> tray_menu_items() {
    // The same separator value is reused three times; on_tray_menu_event has no branch for its
    // empty id, so choosing it does nothing.
    const TrayMenuItem separator{"", "", true};
    return {
        {"open", "Open quilby Sync"},
        {"sync", "Sync now"},
        separator,
        {"search", "Search quilby"},
        {"page:/market", "My market"},
        {"page:/deals", "Deals"},
        {"page:/movers", "Price movers"},
        separator,
        {"page:/ledger", "My ledger"},
        {"page:/ledger/auctions", "My auctions"},
        {"page:/watchlist", "My watchlist"},
        {"page:/alerts", "Price alerts"},
        separator,
        {"quit", "Quit"},
    };
}

void on_tray_menu_event(AppHandle& app, const Shared& shared, const std::string& id) {
    if (id == "open") {
        show_main_window(app);
    } else if (id == "sync") {
        // One thread per click; the upload lock makes a second click wait for the first.
        AppHandle* handle = &app;
        // If the system cannot start a thread, the click is dropped without a message.
        try {
            std::thread([handle, shared] { tray_sync_thread(*handle, shared); }).detach();
        } catch (const std::system_error&) {
        }
    } else if (id == "quit") {
        app.exit(0);
    } else if (id == "search") {
        show_search_window(app);
    } else if (id.size() >= 5 && id.starts_with("page:")) {
        site::open_site_page(app, id.substr(5));
    }
}

void on_tray_icon_event(AppHandle& app) { show_main_window(app); }

TraySetup tray_setup(AppHandle& app, const Shared& shared) {
    TraySetup setup;
    setup.tooltip = "quilby Sync";
    setup.menu = tray_menu_items();
    AppHandle* handle = &app;
    setup.on_menu = [handle, shared](const std::string& id) { on_tray_menu_event(*handle, shared, id); };
    setup.on_left_click = [handle] { on_tray_icon_event(*handle); };
    return setup;
}

}  // namespace quilby
