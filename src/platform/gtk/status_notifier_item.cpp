#include "platform/gtk/status_notifier_item.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string_view>
#include <utility>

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

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

struct StatusNotifierItem::EntryClick {
    StatusNotifierItem* item;
    std::string id;
};

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, Setup setup)
    : setup_(std::move(setup)), bus_(G_DBUS_CONNECTION(g_object_ref(bus))), pixmaps_(icon_pixmaps(setup_.pictures)) {}

StatusNotifierItem::~StatusNotifierItem() {
    drop_token();
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (watcher_signals_id_) g_dbus_connection_signal_unsubscribe(bus_, watcher_signals_id_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (name_id_) g_bus_unown_name(name_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (menu_root_) {
        // A click the server has queued must not reach this object any more.
        for (GList* item = dbusmenu_menuitem_get_children(menu_root_); item; item = item->next) {
            g_signal_handlers_disconnect_matched(item->data, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(entry_activated), nullptr);
        }
    }
    if (menu_server_) g_object_unref(menu_server_);
    if (menu_root_) g_object_unref(menu_root_);
    g_variant_unref(pixmaps_);
    g_object_unref(bus_);
}

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(GDBusConnection* bus,
                                                                                           Setup setup) {
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, std::move(setup)));
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
    GError* error = nullptr;
    item->object_id_ =
        g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, item.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!item->object_id_) {
        std::string text = std::string("the tray icon could not be made: ") + error->message;
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
    item->build_menu();
    item->follow_watchers();
    return item;
}

void StatusNotifierItem::entry_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* click = static_cast<EntryClick*>(data);
    StatusNotifierItem& item = *click->item;
    item.as_panel_asked([&] {
        if (item.setup_.on_menu) item.setup_.on_menu(click->id);
    });
}

// The menu as the tree that libdbusmenu serves to panels.
void StatusNotifierItem::build_menu() {
    menu_root_ = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(menu_root_, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const auto& entry : setup_.menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (entry.separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
            g_signal_connect_data(
                item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(entry_activated),
                new EntryClick{this, entry.id}, [](gpointer data, GClosure*) { delete static_cast<EntryClick*>(data); },
                GConnectFlags{});
        }
        dbusmenu_menuitem_child_append(menu_root_, item);
        g_object_unref(item);
    }
    menu_server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(menu_server_, menu_root_);
}

GVariant* StatusNotifierItem::property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                       GError** error, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    const std::string property = name;
    const char* title = item->setup_.tooltip.c_str();
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(std::string(kAppId).c_str());
    if (property == "Title") return g_variant_new_string(title);
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return g_variant_ref(item->pixmaps_);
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

void StatusNotifierItem::method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    const std::string name = method;
    if (name == "ProvideXdgActivationToken") {
        const gchar* token = nullptr;
        g_variant_get(parameters, "(&s)", &token);
        item->activation_token_ = token;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Activate is the panel's left click, ContextMenu the right click of a panel that does not
    // read the exported menu. A middle click (SecondaryActivate) and the wheel are not acted on.
    item->as_panel_asked([&] {
        if (name == "Activate" || name == "ContextMenu") {
            gint x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            if (item->setup_.on_click) item->setup_.on_click(name == "Activate", x, y);
        }
    });
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StatusNotifierItem::follow_watchers() {
    // The name a watcher is given; it watches the name to drop the item when the program ends.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    name_id_ = g_bus_own_name_on_connection(
        bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* item = static_cast<StatusNotifierItem*>(data);
            item->setup_.state->name_owned(true);
            item->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* item = static_cast<StatusNotifierItem*>(data);
            item->setup_.state->name_owned(false);
            item->setup_.on_change();
        },
        this, nullptr);
    // A panel started later (or started again) brings a watcher of its own: register with
    // each one that appears.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* item = static_cast<StatusNotifierItem*>(data);
            item->setup_.state->watcher_appeared();
            item->register_with_watcher();
            item->read_host_registered();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* item = static_cast<StatusNotifierItem*>(data);
            item->setup_.state->watcher_vanished();
            item->setup_.on_change();
        },
        this, nullptr);
    // Watchers tell of a host that comes or goes with their signals, or as a change of the
    // property.
    watcher_signals_id_ = g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
            GVariant* parameters, gpointer data) {
            auto* item = static_cast<StatusNotifierItem*>(data);
            const std::string_view name = signal;
            bool host_news = false;
            if (g_strcmp0(interface, kWatcherName) == 0) {
                host_news = name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered";
            } else if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 && name == "PropertiesChanged" &&
                       g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
                const gchar* changed = nullptr;
                g_variant_get_child(parameters, 0, "&s", &changed);
                host_news = g_strcmp0(changed, kWatcherName) == 0;
            }
            if (host_news && item->setup_.state->watcher_present()) item->read_host_registered();
        },
        this, nullptr);
}

void StatusNotifierItem::register_with_watcher() {
    if (!setup_.state->can_register()) return;
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) g_variant_unref(reply);
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            if (cancelled) return;  // the item is gone
            // A watcher that refuses the item, or is gone by now, shows nothing of it.
            auto* item = static_cast<StatusNotifierItem*>(data);
            item->setup_.state->item_registered(reply != nullptr);
            item->setup_.on_change();
        },
        this);
}

// A watcher with no host (the panel that would draw the icons is not running, or never was)
// takes items all the same and shows none of them.
void StatusNotifierItem::read_host_registered() {
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            if (cancelled) return;  // the item is gone
            bool host = false;
            if (reply) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            auto* item = static_cast<StatusNotifierItem*>(data);
            item->setup_.state->host_registered(host);
            item->setup_.on_change();
        },
        this);
}

// Runs what a call from the panel asks for with the panel's activation token in place, so that a
// window it brings forward comes to the front with the focus; without one, a compositor only
// marks the window as wanting attention. The window may show after the call returned (once its
// page has loaded): the token stays in place until a window's present uses it up (GDK takes it
// for the first one), or for kTokenLifetime. It serves that call alone: the next call from the
// panel brings its own token or none, never the one that this call's window did not take.
void StatusNotifierItem::as_panel_asked(const std::function<void()>& act) {
    const std::string token = std::exchange(activation_token_, {});
    drop_token();
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    if (!token.empty() && GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        token_expiry_id_ = g_timeout_add(
            static_cast<guint>(std::chrono::milliseconds(kTokenLifetime).count()),
            +[](gpointer data) -> gboolean {
                auto* item = static_cast<StatusNotifierItem*>(data);
                item->token_expiry_id_ = 0;
                item->drop_token();
                return G_SOURCE_REMOVE;
            },
            this);
        token_taken_hook_ =
            g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, window_mapped, this, nullptr);
    }
#endif
    act();
}

// GDK hands the token to the first window of the program that maps: from then on it is spent,
// and what stands in its place is not ours to clear (a start of the program that handed over to
// this one may have put its own token there).
gboolean StatusNotifierItem::window_mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    // A menu or a tooltip is a popup, which does not take it.
    if (!GTK_IS_WINDOW(widget) || !gtk_widget_is_toplevel(widget) || GTK_IS_OFFSCREEN_WINDOW(widget) ||
        gtk_window_get_window_type(GTK_WINDOW(widget)) != GTK_WINDOW_TOPLEVEL) {
        return TRUE;
    }
    auto* item = static_cast<StatusNotifierItem*>(data);
    item->token_taken_hook_ = 0;
    if (item->token_expiry_id_) g_source_remove(std::exchange(item->token_expiry_id_, 0));
    return FALSE;
}

// The token that no window took: when the next call comes, when its time is over or when the
// item goes.
void StatusNotifierItem::drop_token() {
    if (!token_taken_hook_) return;
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), std::exchange(token_taken_hook_, 0));
    if (token_expiry_id_) g_source_remove(std::exchange(token_expiry_id_, 0));
#ifdef GDK_WINDOWING_WAYLAND
    gdk_wayland_display_set_startup_notification_id(gdk_display_get_default(), nullptr);
#endif
}

}  // namespace quilby
