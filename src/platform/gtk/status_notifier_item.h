// The program's StatusNotifierItem on the session bus, with its menu served over
// com.canonical.dbusmenu by libdbusmenu. It registers with each watcher that a panel brings, and
// follows whether that watcher took it and has a host that shows it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/tray_shown.h"

namespace quilby {

class StatusNotifierItem {
public:
    // How long the panel's activation token waits for the window that its call asked for: a
    // window may show only once its page has loaded.
    static constexpr std::chrono::seconds kTokenLifetime{5};

    struct Setup {
        std::string tooltip;
        std::vector<TrayMenuItem> menu;
        std::vector<GdkPixbuf*> pictures;  // RGBA; they outlive the item
        // What the bus tells goes into this, and then on_change runs.
        TrayShown* state = nullptr;
        std::function<void()> on_change;
        // An entry of the exported menu, chosen in the panel.
        std::function<void(const std::string& id)> on_menu;
        // The panel's left click on the item (Activate), or the right click of a panel that does
        // not read the exported menu (ContextMenu), at a screen point ((0, 0) where it gives none).
        std::function<void(bool activate, int x, int y)> on_click;
    };

    // One per process: the item has a fixed object path on the bus.
    static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(GDBusConnection* bus, Setup setup);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

private:
    StatusNotifierItem(GDBusConnection* bus, Setup setup);
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError** error, gpointer self);
    struct EntryClick;
    static void entry_activated(DbusmenuMenuitem*, guint, gpointer click);
    void build_menu();
    void follow_watchers();
    void register_with_watcher();
    void read_host_registered();
    void as_panel_asked(const std::function<void()>& act);
    static gboolean window_mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer self);
    void drop_token();

    Setup setup_;
    GDBusConnection* bus_;
    GVariant* pixmaps_ = nullptr;
    std::string bus_name_;
    unsigned object_id_ = 0;
    unsigned name_id_ = 0;
    unsigned watch_id_ = 0;
    unsigned watcher_signals_id_ = 0;
    GCancellable* cancellable_ = g_cancellable_new();
    DbusmenuServer* menu_server_ = nullptr;
    DbusmenuMenuitem* menu_root_ = nullptr;
    // What the panel handed over for the window that its next call brings forward, on Wayland.
    std::string activation_token_;
    // While the last call's token is in place for a window still to come: its end, and what
    // notices a window taking it.
    unsigned token_expiry_id_ = 0;
    gulong token_taken_hook_ = 0;
};

}  // namespace quilby
