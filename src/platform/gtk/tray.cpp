#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <X11/extensions/render.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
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

#ifdef GDK_WINDOWING_X11
namespace {

// A tray that crashes takes the docked icon's window down with its own, behind GDK's back. GDK
// then lets go of that window and of what it drew it with, and the X server answers with errors
// about resources that are gone already, for which GDK's own handler ends the program. Errors
// of those kinds about the icon's windows are dropped; every other error goes on to the handler
// that was in place before (GDK's). The X error handler is the process's: one at a time.
class IconErrors {
public:
    explicit IconErrors(Display* display) : display_(display) {
        int opcode = 0, first_event = 0, first_error = 0;
        if (XQueryExtension(display, "RENDER", &opcode, &first_event, &first_error)) render_errors_ = first_error;
        next_ = XSetErrorHandler(on_error);
        active = this;
        gdk_window_add_filter(nullptr, on_event, this);
    }
    ~IconErrors() {
        gdk_window_remove_filter(nullptr, on_event, this);
        if (settle_id_) g_source_remove(settle_id_);
        if (active != this) return;
        active = nullptr;
        // Put back only where nothing came after this one.
        if (XErrorHandler current = XSetErrorHandler(next_); current != on_error) XSetErrorHandler(current);
    }
    IconErrors(const IconErrors&) = delete;
    IconErrors& operator=(const IconErrors&) = delete;

    // A window of the icon: as it is made, and each time it docks.
    void icon_window(unsigned long window) {
        if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) windows_.push_back(window);
    }

private:
    static int on_error(Display* display, XErrorEvent* error) {
        if (active && display == active->display_ && active->about_gone_icon(*error)) return 0;
        XErrorHandler next = active ? active->next_ : nullptr;
        return next ? next(display, error) : 0;
    }

    // Runs before GDK reads each X event.
    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<IconErrors*>(data);
        const auto* event = static_cast<const XEvent*>(xevent);
        if (self->tearing_down_) self->settle();
        const unsigned long window = event->type == DestroyNotify ? event->xdestroywindow.window : 0;
        if (window && self->is_icon_window(window) &&
            std::find(self->gone_.begin(), self->gone_.end(), window) == self->gone_.end()) {
            // GDK lets go of the window while it reads this event. The answers to that must
            // reach on_error, not code that traps errors of its own and takes the rest for
            // faults: they are waited for before the next event is read, or sooner when none
            // comes.
            self->gone_.push_back(window);
            self->tearing_down_ = true;
            self->teardown_from_ = NextRequest(self->display_);
            self->settle_id_ = g_idle_add_full(
                G_PRIORITY_HIGH,
                +[](gpointer data) -> gboolean {
                    auto* self = static_cast<IconErrors*>(data);
                    self->settle_id_ = 0;
                    self->settle();
                    return G_SOURCE_REMOVE;
                },
                self, nullptr);
        }
        return GDK_FILTER_CONTINUE;
    }

    bool is_icon_window(unsigned long window) const {
        return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
    }

    bool about_gone_icon(const XErrorEvent& error) const {
        const bool gone_kind = error.error_code == BadWindow || error.error_code == BadDrawable ||
                               (render_errors_ >= 0 && error.error_code == render_errors_ + BadPicture);
        if (!gone_kind) return false;
        if (std::find(gone_.begin(), gone_.end(), error.resourceid) != gone_.end()) return true;
        return tearing_down_ && error.serial >= teardown_from_;
    }

    void settle() {
        if (settle_id_) g_source_remove(std::exchange(settle_id_, 0));
        XSync(display_, False);
        tearing_down_ = false;
    }

    static inline IconErrors* active = nullptr;
    Display* display_;
    XErrorHandler next_ = nullptr;
    int render_errors_ = -1;              // the RENDER extension's first error code
    std::vector<unsigned long> windows_;  // the icon's windows, as they docked
    std::vector<unsigned long> gone_;     // those that the X server destroyed
    // From the request that GDK sends first after hearing that an icon window is gone, until
    // all requests so far are answered.
    bool tearing_down_ = false;
    unsigned long teardown_from_ = 0;
    unsigned settle_id_ = 0;
};

}  // namespace
#endif

struct TrayIcon::Impl {
    TraySetup setup;
    std::vector<GdkPixbuf*> pictures;  // smallest first
    GVariant* pixmaps = nullptr;

    GDBusConnection* bus = nullptr;
    std::string bus_name;
    unsigned object_id = 0;
    unsigned name_id = 0;
    unsigned watch_id = 0;
    unsigned watcher_signals_id = 0;
    bool name_owned = false;
    bool watcher_present = false;
    // A watcher shows nothing of the item unless it took it and a host shows its items.
    bool item_taken = false;
    bool host_registered = false;
    GCancellable* cancellable = g_cancellable_new();
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    // What the panel handed over for the window that its next call brings forward, on Wayland.
    std::string activation_token;

    // A tray shows the icon: a watcher with a host took the item, or an X11 tray embeds the
    // status icon.
    bool item_shown = false;
    bool shown = false;
    std::function<void(bool)> on_shown;
    std::chrono::milliseconds grace_period{};
    unsigned grace_id = 0;

    // The same menu as a popup of our own, for a left click and for hosts that do not read
    // the exported menu; X11 only, where a program may place a menu at a screen point.
    GtkWidget* menu = nullptr;
    // The stand-in while no watcher shows the item (X11 only); made the first time it is needed.
    GtkStatusIcon* status_icon = nullptr;
    GtkWidget* status_window = nullptr;  // its window in the tray, which lives as long as it does
    unsigned replace_id = 0;
#ifdef GDK_WINDOWING_X11
    std::unique_ptr<IconErrors> icon_errors;
#endif

    ~Impl();
    void register_with_watcher();
    void read_host_registered();
    void watcher_changed();
    void show_status_icon(bool shown);
    void make_status_icon();
    void status_icon_docked();
    static gboolean replace_status_icon(gpointer tray);
    void drop_status_icon();
    void update_shown();
    void start_grace_period();
    void as_panel_asked(const std::function<void()>& act);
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
    click->tray->as_panel_asked([click] { chosen(*click->tray, click->id); });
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
    const std::string name = method;
    if (name == "ProvideXdgActivationToken") {
        const gchar* token = nullptr;
        g_variant_get(parameters, "(&s)", &token);
        tray->activation_token = token;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Activate is the panel's left click, ContextMenu the right click of a panel that does not
    // read the exported menu. A middle click (SecondaryActivate) and the wheel are not acted on.
    tray->as_panel_asked([&] {
        if (name == "Activate" || name == "ContextMenu") {
            gint x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            if (name == "Activate" && tray->setup.on_left_click) tray->setup.on_left_click();
            tray->pop_up_menu(x, y);
        }
    });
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
            tray->item_taken = reply && tray->watcher_present;
            tray->watcher_changed();
        },
        this);
}

// A watcher with no host (the panel that would draw the icons is not running, or never was)
// takes items all the same and shows none of them.
void TrayIcon::Impl::read_host_registered() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error) g_error_free(error);
            if (cancelled) return;  // the tray is gone
            bool host = false;
            if (reply) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            auto* tray = static_cast<Impl*>(data);
            tray->host_registered = host && tray->watcher_present;
            tray->watcher_changed();
        },
        this);
}

void TrayIcon::Impl::watcher_changed() {
    item_shown = watcher_present && item_taken && host_registered;
    show_status_icon(!item_shown);
}

// Runs what a call from the panel asks for with the panel's activation token in place, so that a
// window it brings forward comes to the front with the focus; without one, a compositor only
// marks the window as wanting attention. The token serves that call alone: one that no window
// took is not left for a later present that the panel did not ask for.
void TrayIcon::Impl::as_panel_asked(const std::function<void()>& act) {
    const std::string token = std::exchange(activation_token, {});
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    const bool with_token = !token.empty() && GDK_IS_WAYLAND_DISPLAY(display);
    if (with_token) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
    act();
#ifdef GDK_WINDOWING_WAYLAND
    if (with_token) gdk_wayland_display_set_startup_notification_id(display, nullptr);
#endif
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
    if (!status_icon) make_status_icon();
    if (!shown) gtk_menu_popdown(GTK_MENU(menu));
    gtk_status_icon_set_visible(status_icon, shown);
    update_shown();
}

void TrayIcon::Impl::make_status_icon() {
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
                         if (tray->setup.on_left_click) tray->setup.on_left_click();
                         pop_up_at_icon(*tray, icon, event->button, event->time);
                         return FALSE;
                     }),
                     this);
    // Docked in an X11 tray, or out of it again when that tray goes away.
    g_signal_connect_swapped(status_icon, "notify::embedded", G_CALLBACK(+[](Impl* tray) {
                                 if (gtk_status_icon_is_embedded(tray->status_icon)) tray->status_icon_docked();
                                 tray->update_shown();
                             }),
                             this);
    g_signal_connect(status_icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                         pop_up_at_icon(*static_cast<Impl*>(data), icon, button, time);
                     }),
                     this);

#ifdef GDK_WINDOWING_X11
    if (!icon_errors) icon_errors = std::make_unique<IconErrors>(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
    // A tray that crashes takes the icon's window down with its own, and GTK would then destroy
    // the widget of that window under the status icon, which neither notices nor docks again.
    // The widget is kept, and the status icon made anew, to dock into the next tray.
    const guint32 window = gtk_status_icon_get_x11_window_id(status_icon);
    icon_errors->icon_window(window);
    gpointer widget = nullptr;
    if (GdkWindow* gdk_window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), window))
        gdk_window_get_user_data(gdk_window, &widget);
    if (GTK_IS_WIDGET(widget)) {
        status_window = GTK_WIDGET(widget);
        g_signal_connect(widget, "destroy-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* tray = static_cast<Impl*>(data);
                             if (!tray->replace_id) tray->replace_id = g_idle_add(replace_status_icon, tray);
                             return TRUE;
                         }),
                         this);
    }
#endif
}

void TrayIcon::Impl::status_icon_docked() {
#ifdef GDK_WINDOWING_X11
    icon_errors->icon_window(gtk_status_icon_get_x11_window_id(status_icon));
#endif
}

gboolean TrayIcon::Impl::replace_status_icon(gpointer data) {
    auto* tray = static_cast<Impl*>(data);
    tray->replace_id = 0;
    const bool wanted = gtk_status_icon_get_visible(tray->status_icon);
    tray->drop_status_icon();
    tray->show_status_icon(wanted);
    return G_SOURCE_REMOVE;
}

void TrayIcon::Impl::drop_status_icon() {
    if (!status_icon) return;
    g_signal_handlers_disconnect_by_data(status_icon, this);
    if (status_window) g_signal_handlers_disconnect_by_data(std::exchange(status_window, nullptr), this);
    gtk_status_icon_set_visible(status_icon, FALSE);
    g_object_unref(std::exchange(status_icon, nullptr));
}

void TrayIcon::Impl::update_shown() {
    const bool now = item_shown || (status_icon && gtk_status_icon_get_visible(status_icon) &&
                                    gtk_status_icon_is_embedded(status_icon));
    if (now == shown) return;
    shown = now;
    if (shown && grace_id) {
        g_source_remove(grace_id);
        grace_id = 0;
    } else if (!shown) {
        start_grace_period();
    }
    if (on_shown) on_shown(now);
}

// A panel may start a little after the program, or start again after it ended: only a stretch
// of the whole grace period without a tray counts as none.
void TrayIcon::Impl::start_grace_period() {
    if (grace_id) g_source_remove(grace_id);
    grace_id = g_timeout_add(
        static_cast<guint>(grace_period.count()),
        +[](gpointer data) -> gboolean {
            auto* tray = static_cast<Impl*>(data);
            tray->grace_id = 0;
            if (!tray->shown && tray->setup.on_no_tray) tray->setup.on_no_tray();
            return G_SOURCE_REMOVE;
        },
        this);
}

TrayIcon::Impl::~Impl() {
    if (grace_id) g_source_remove(grace_id);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (watcher_signals_id) g_dbus_connection_signal_unsubscribe(bus, watcher_signals_id);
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
    if (replace_id) g_source_remove(replace_id);
    drop_status_icon();
#ifdef GDK_WINDOWING_X11
    icon_errors.reset();
#endif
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
    impl->grace_period = grace_period;
    impl->start_grace_period();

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
            tray->item_taken = false;
            tray->watcher_changed();
        },
        impl.get(), nullptr);
    // A panel started later (or started again) brings a watcher of its own: register with
    // each one that appears, and stand in for the item while none shows it.
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* tray = static_cast<Impl*>(data);
            tray->watcher_present = true;
            tray->item_taken = false;
            tray->host_registered = false;
            tray->register_with_watcher();
            tray->read_host_registered();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* tray = static_cast<Impl*>(data);
            tray->watcher_present = false;
            tray->item_taken = false;
            tray->host_registered = false;
            tray->watcher_changed();
        },
        impl.get(), nullptr);
    // Watchers tell of a host that comes or goes with their signals, or as a change of the
    // property.
    impl->watcher_signals_id = g_dbus_connection_signal_subscribe(
        impl->bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
            GVariant* parameters, gpointer data) {
            auto* tray = static_cast<Impl*>(data);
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
            if (host_news && tray->watcher_present) tray->read_host_registered();
        },
        impl.get(), nullptr);
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

}  // namespace quilby
