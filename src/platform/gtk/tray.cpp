#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>

#include "sync/settings.h"

namespace quilby {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Watchers that are given a bus name look for the item at this path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
        if (GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader)) pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    }
    g_object_unref(loader);
    return pixbuf;
}

// The pictures as the item protocol wants them: each one ARGB32, in network byte order.
GVariant* icon_pixmaps(const std::vector<GdkPixbuf*>& pictures) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (GdkPixbuf* picture : pictures) {
        const int width = gdk_pixbuf_get_width(picture);
        const int height = gdk_pixbuf_get_height(picture);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        const guchar* pixels = gdk_pixbuf_read_pixels(picture);
        std::vector<guchar> argb(static_cast<std::size_t>(width) * height * 4);
        std::size_t out = 0;
        for (int y = 0; y < height; ++y) {
            const guchar* rgba = pixels + static_cast<std::size_t>(y) * stride;
            for (int x = 0; x < width; ++x, rgba += 4) {
                argb[out++] = rgba[3];
                argb[out++] = rgba[0];
                argb[out++] = rgba[1];
                argb[out++] = rgba[2];
            }
        }
        g_variant_builder_add(&list, "(ii@ay)", width, height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

}  // namespace

struct TrayIcon::Impl {
    TraySetup setup;
    std::vector<GdkPixbuf*> pictures;  // smallest first
    GVariant* pixmaps = nullptr;

    GDBusConnection* bus = nullptr;
    std::string bus_name;
    unsigned object_id = 0;
    unsigned name_id = 0;
    unsigned watch_id = 0;
    bool name_owned = false;
    bool watcher_present = false;
    GCancellable* cancellable = g_cancellable_new();
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    // What the panel handed over just before its next Activate, on Wayland.
    std::string activation_token;

    // A tray shows the icon: a watcher took the item, or an X11 tray embeds the status icon.
    bool registered = false;
    bool shown = false;
    std::function<void(bool)> on_shown;
    unsigned grace_id = 0;

    // The same menu as a popup of our own, for a left click and for hosts that do not read
    // the exported menu; X11 only, where a program may place a menu at a screen point.
    GtkWidget* menu = nullptr;
    // The stand-in while no watcher takes the item (X11 only); made the first time it is needed.
    GtkStatusIcon* status_icon = nullptr;

    ~Impl();
    void register_with_watcher();
    void show_status_icon(bool shown);
    void update_shown();
    void watcher_lost();
    void left_click();
    void pop_up_menu(int x, int y);
};

namespace {

bool on_x11() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

struct ItemClick {
    TrayIcon::Impl* tray;
    std::string id;
};

void chosen(TrayIcon::Impl& tray, const std::string& id) {
    if (tray.setup.on_menu) tray.setup.on_menu(id);
}

void on_menu_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* click = static_cast<ItemClick*>(data);
    chosen(*click->tray, click->id);
}

void on_popup_item_activated(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<ItemClick*>(data);
    chosen(*click->tray, click->id);
}

void connect_click(gpointer item, const char* signal, GCallback handler, TrayIcon::Impl& tray, const std::string& id) {
    g_signal_connect_data(item, signal, handler, new ItemClick{&tray, id},
                          [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }, GConnectFlags{});
}

// The two forms of the one menu: the tree that libdbusmenu serves to panels, and the popup.
void build_dbus_menu(TrayIcon::Impl& tray) {
    tray.menu_root = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(tray.menu_root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const auto& entry : tray.setup.menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (entry.separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
            connect_click(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated), tray,
                          entry.id);
        }
        dbusmenu_menuitem_child_append(tray.menu_root, item);
        g_object_unref(item);
    }
    tray.menu_server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(tray.menu_server, tray.menu_root);
}

void build_popup_menu(TrayIcon::Impl& tray) {
    tray.menu = gtk_menu_new();
    for (const auto& entry : tray.setup.menu) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
        if (!entry.separator) connect_click(item, "activate", G_CALLBACK(on_popup_item_activated), tray, entry.id);
        gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), item);
    }
    gtk_widget_show_all(tray.menu);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
    auto* tray = static_cast<TrayIcon::Impl*>(data);
    const std::string property = name;
    const char* title = tray->setup.tooltip.c_str();
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(std::string(kAppId).c_str());
    if (property == "Title") return g_variant_new_string(title);
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return g_variant_ref(tray->pixmaps);
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title, "");
    // Panels call Activate on a left click only when the item is not just a menu.
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    // Read by panels whether or not an item has them: the picture is in IconPixmap alone.
    if (property == "IconName" || property == "IconThemePath" || property == "AttentionIconName" ||
        property == "OverlayIconName" || property == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (property == "AttentionIconPixmap" || property == "OverlayIconPixmap") return no_pixmaps();
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property \"%s\"", name);
    return nullptr;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
    auto* tray = static_cast<TrayIcon::Impl*>(data);
    // Activate is the panel's left click, ContextMenu the right click of a panel that does not
    // read the exported menu. A middle click (SecondaryActivate) and the wheel are not acted on.
    const std::string name = method;
    if (name == "ProvideXdgActivationToken") {
        const gchar* token = nullptr;
        g_variant_get(parameters, "(&s)", &token);
        tray->activation_token = token;
    } else if (name == "Activate" || name == "ContextMenu") {
        gint x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        if (name == "Activate") tray->left_click();
        tray->pop_up_menu(x, y);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

void TrayIcon::Impl::register_with_watcher() {
    if (!name_owned || !watcher_present) return;
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) g_variant_unref(reply);
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            if (cancelled) return;  // the tray is gone
            // A watcher that refuses the item, or is gone by now, shows nothing of it.
            auto* tray = static_cast<Impl*>(data);
            tray->registered = reply && tray->watcher_present;
            tray->show_status_icon(!tray->registered);
        },
        this);
}

void TrayIcon::Impl::left_click() {
#ifdef GDK_WINDOWING_WAYLAND
    // The panel's token lets the window come to the front with the focus; without it a
    // compositor only marks the window as wanting attention.
    GdkDisplay* display = gdk_display_get_default();
    if (!activation_token.empty() && GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
    }
#endif
    activation_token.clear();
    if (setup.on_left_click) setup.on_left_click();
}

// At the panel's click point, or at the pointer where the panel gives none. Called after the
// window was brought forward: the menu then opens above it and holds the pointer and keyboard.
void TrayIcon::Impl::pop_up_menu(int x, int y) {
    if (!menu) return;
    // A menu opens for an input event, which a call over the bus does not carry: the pointer's,
    // now, stands in for the panel's click.
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* click = gdk_event_new(GDK_BUTTON_RELEASE);
    click->button.window = GDK_WINDOW(g_object_ref(root));
    click->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
    if (x == 0 && y == 0) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), click);
    } else {
        const int scale = gdk_window_get_scale_factor(root);
        const GdkRectangle point{x / scale, y / scale, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, click);
    }
    gdk_event_free(click);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

void pop_up_at_icon(TrayIcon::Impl& tray, GtkStatusIcon* icon, guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

}  // namespace

void TrayIcon::Impl::show_status_icon(bool shown) {
    // A status icon exists on X11 only, and is made the first time it is shown.
    if (!on_x11() || (!status_icon && !shown)) {
        update_shown();
        return;
    }
    if (!status_icon) {
        // Trays draw the icon at 16 to 32 pixels: the smallest picture that covers that.
        auto picture = std::find_if(pictures.begin(), pictures.end(),
                                    [](GdkPixbuf* p) { return gdk_pixbuf_get_width(p) >= 32; });
        if (picture == pictures.end() && !pictures.empty()) picture = pictures.end() - 1;
        // No gtk_status_icon_set_name: it builds the tray window anew, which upsets GDK.
        status_icon = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "title", setup.tooltip.c_str(), "tooltip-text",
                                                   setup.tooltip.c_str(), "pixbuf",
                                                   picture == pictures.end() ? nullptr : *picture, nullptr));
        // The left click counts when the button is released: the window, then the menu at the icon.
        g_signal_connect(status_icon, "button-release-event",
                         G_CALLBACK(+[](GtkStatusIcon* icon, GdkEventButton* event, gpointer data) -> gboolean {
                             auto* tray = static_cast<Impl*>(data);
                             if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
                             tray->left_click();
                             pop_up_at_icon(*tray, icon, event->button, event->time);
                             return FALSE;
                         }),
                         this);
        // Docked in an X11 tray, or out of it again when that tray goes away.
        g_signal_connect_swapped(status_icon, "notify::embedded",
                                 G_CALLBACK(+[](Impl* tray) { tray->update_shown(); }), this);
        g_signal_connect(status_icon, "popup-menu",
                         G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                             pop_up_at_icon(*static_cast<Impl*>(data), icon, button, time);
                         }),
                         this);
    }
    if (!shown) gtk_menu_popdown(GTK_MENU(menu));
    gtk_status_icon_set_visible(status_icon, shown);
    update_shown();
}

void TrayIcon::Impl::update_shown() {
    const bool now = registered || (status_icon && gtk_status_icon_get_visible(status_icon) &&
                                    gtk_status_icon_is_embedded(status_icon));
    if (now == shown) return;
    shown = now;
    if (on_shown) on_shown(now);
}

void TrayIcon::Impl::watcher_lost() {
    registered = false;
    show_status_icon(true);
}

TrayIcon::Impl::~Impl() {
    if (grace_id) g_source_remove(grace_id);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (name_id) g_bus_unown_name(name_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (menu_root) {
        // A click the server has queued must not reach this object any more.
        for (GList* item = dbusmenu_menuitem_get_children(menu_root); item; item = item->next) {
            g_signal_handlers_disconnect_matched(item->data, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(on_menu_item_activated), nullptr);
        }
    }
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    if (status_icon) {
        g_signal_handlers_disconnect_by_data(status_icon, this);
        gtk_status_icon_set_visible(status_icon, FALSE);
        g_object_unref(status_icon);
    }
    // Destroying the menu drops the item handlers, which point into this object.
    if (menu) gtk_widget_destroy(menu);
    if (pixmaps) g_variant_unref(pixmaps);
    for (GdkPixbuf* picture : pictures) g_object_unref(picture);
    if (bus) g_object_unref(bus);
}

G_GNUC_END_IGNORE_DEPRECATIONS

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    TraySetup setup, std::vector<std::span<const unsigned char>> icon_pngs, std::function<void(bool shown)> on_shown,
    std::chrono::milliseconds grace_period) {
    auto impl = std::make_unique<Impl>();
    impl->setup = std::move(setup);
    impl->on_shown = std::move(on_shown);
    for (auto png : icon_pngs) {
        if (GdkPixbuf* picture = pixbuf_from_png(png)) impl->pictures.push_back(picture);
    }
    std::sort(impl->pictures.begin(), impl->pictures.end(),
              [](GdkPixbuf* a, GdkPixbuf* b) { return gdk_pixbuf_get_width(a) < gdk_pixbuf_get_width(b); });
    impl->pixmaps = icon_pixmaps(impl->pictures);
    if (on_x11()) build_popup_menu(*impl);
    impl->grace_id = g_timeout_add(
        static_cast<guint>(grace_period.count()),
        +[](gpointer data) -> gboolean {
            auto* tray = static_cast<Impl*>(data);
            tray->grace_id = 0;
            if (!tray->shown && tray->setup.on_no_tray) tray->setup.on_no_tray();
            return G_SOURCE_REMOVE;
        },
        impl.get());

    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!impl->bus) {
        // No session bus, so no watcher either: an X11 tray is all there can be.
        impl->show_status_icon(true);
        return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
    }

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {item_method, item_property, nullptr, {}};
    GError* error = nullptr;
    impl->object_id =
        g_dbus_connection_register_object(impl->bus, kItemPath, node->interfaces[0], &vtable, impl.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!impl->object_id) {
        std::string text = std::string("the tray icon could not be made: ") + error->message;
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
    build_dbus_menu(*impl);

    // The name a watcher is given; it watches the name to drop the item when the program ends.
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    impl->name_id = g_bus_own_name_on_connection(
        impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* tray = static_cast<Impl*>(data);
            tray->name_owned = true;
            tray->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* tray = static_cast<Impl*>(data);
            tray->name_owned = false;
            tray->watcher_lost();
        },
        impl.get(), nullptr);
    // A panel started later (or started again) brings a watcher of its own: register with
    // each one that appears, and stand in for the item while there is none.
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* tray = static_cast<Impl*>(data);
            tray->watcher_present = true;
            tray->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* tray = static_cast<Impl*>(data);
            tray->watcher_present = false;
            tray->watcher_lost();
        },
        impl.get(), nullptr);
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

}  // namespace quilby
