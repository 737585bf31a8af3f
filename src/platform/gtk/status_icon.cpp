#include "platform/gtk/status_icon.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <utility>

namespace quilby {

bool StatusIcon::possible() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

StatusIcon::StatusIcon(Setup setup) : setup_(std::move(setup)) {}

StatusIcon::~StatusIcon() {
    if (replace_id_) g_source_remove(replace_id_);
    drop();
#ifdef GDK_WINDOWING_X11
    if (icon_errors_) gdk_window_remove_filter(nullptr, on_x_event, this);
    icon_errors_.reset();
#endif
}

void StatusIcon::show(bool shown) {
    if (!possible() || (!icon_ && !shown)) return;
    if (!icon_) make();
    if (!shown) setup_.popup->icon_gone(TrayPopup::Icon::status_icon);
    gtk_status_icon_set_visible(icon_, shown);
    if (setup_.on_change) setup_.on_change();
}

bool StatusIcon::held() const {
    return icon_ && gtk_status_icon_get_visible(icon_) && gtk_status_icon_is_embedded(icon_);
}

void StatusIcon::make() {
    // No gtk_status_icon_set_name: it builds the tray window anew, which upsets GDK.
    icon_ = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "title", setup_.tooltip.c_str(), "tooltip-text",
                                         setup_.tooltip.c_str(), "pixbuf", setup_.picture, nullptr));
    // The left click counts when the button is released: the window, then the menu at the icon.
    g_signal_connect(icon_, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon* icon, GdkEventButton* event, gpointer data) -> gboolean {
                         auto* self = static_cast<StatusIcon*>(data);
                         if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
                         if (self->setup_.on_left_click) self->setup_.on_left_click();
                         self->setup_.popup->at_status_icon(icon, event->button, event->time);
                         return FALSE;
                     }),
                     this);
    // Docked in an X11 tray, or out of it again when that tray goes away.
    g_signal_connect_swapped(icon_, "notify::embedded", G_CALLBACK(+[](StatusIcon* self) {
                                 if (gtk_status_icon_is_embedded(self->icon_)) {
                                     self->docked();
                                 } else {
                                     self->setup_.popup->icon_gone(TrayPopup::Icon::status_icon);
                                 }
                                 if (self->setup_.on_change) self->setup_.on_change();
                             }),
                             this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                         static_cast<StatusIcon*>(data)->setup_.popup->at_status_icon(icon, button, time);
                     }),
                     this);

#ifdef GDK_WINDOWING_X11
    if (!icon_errors_) {
        icon_errors_ = std::make_unique<IconErrors>(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
        // After the error filter, which must hear first that the icon's window goes.
        gdk_window_add_filter(nullptr, on_x_event, this);
    }
    const guint32 window = gtk_status_icon_get_x11_window_id(icon_);
    icon_errors_->icon_window(window);
    gpointer widget = nullptr;
    if (GdkWindow* gdk_window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), window))
        gdk_window_get_user_data(gdk_window, &widget);
    if (GTK_IS_WIDGET(widget)) {
        window_ = GTK_WIDGET(widget);
        // GTK makes the widget's window anew in place when a tray that quits gives the icon back,
        // or when the next tray draws icons in another visual. A change of size that the old
        // window had asked for and not yet seen answered is then counted against the new one,
        // whose updates GDK lets go once more than it held them back. The status icon is made
        // anew instead, before the new window hears from the X server.
        g_signal_connect_swapped(widget, "realize", G_CALLBACK(+[](StatusIcon* self) {
                                     if (self->replace_id_) g_source_remove(self->replace_id_);
                                     self->replace_id_ = g_idle_add_full(G_PRIORITY_HIGH, replace, self, nullptr);
                                 }),
                                 this);
    }
#endif
}

#ifdef GDK_WINDOWING_X11
// A tray that crashes takes the icon's window down with its own. Were GDK to read that first, it
// would drop the window and its frame clock under the widget, which would later unhook what it
// had hooked to that clock from a clock that is gone (and GTK would destroy the widget under
// the status icon, which neither notices nor docks again). The widget lets go of its window
// first, and the status icon is made anew, to dock into the next tray.
GdkFilterReturn StatusIcon::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != DestroyNotify || !self->window_ || !gtk_widget_get_realized(self->window_))
        return GDK_FILTER_CONTINUE;
    GdkWindow* window = gtk_widget_get_window(self->window_);
    if (gdk_window_is_destroyed(window) || GDK_WINDOW_XID(window) != event->xdestroywindow.window)
        return GDK_FILTER_CONTINUE;
    // The status icon that goes tells nothing more: the one made anew does.
    g_signal_handlers_disconnect_by_data(self->icon_, self);
    gtk_widget_unrealize(self->window_);
    if (!self->replace_id_) self->replace_id_ = g_idle_add(replace, self);
    return GDK_FILTER_CONTINUE;
}
#endif

void StatusIcon::docked() {
#ifdef GDK_WINDOWING_X11
    icon_errors_->icon_window(gtk_status_icon_get_x11_window_id(icon_));
#endif
}

gboolean StatusIcon::replace(gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    self->replace_id_ = 0;
    const bool wanted = gtk_status_icon_get_visible(self->icon_);
    self->drop();
    self->show(wanted);
    return G_SOURCE_REMOVE;
}

void StatusIcon::drop() {
    if (!icon_) return;
    setup_.popup->icon_gone(TrayPopup::Icon::status_icon);
    g_signal_handlers_disconnect_by_data(icon_, this);
    if (window_) g_signal_handlers_disconnect_by_data(std::exchange(window_, nullptr), this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(std::exchange(icon_, nullptr));
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace quilby
