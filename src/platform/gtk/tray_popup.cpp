#include "platform/gtk/tray_popup.h"

#include <utility>

namespace quilby {
namespace {

struct EntryClick {
    std::function<void(const std::string&)>* on_chosen;
    std::string id;
};

}  // namespace

TrayPopup::TrayPopup(const std::vector<TrayMenuItem>& entries, std::function<void(const std::string& id)> on_chosen)
    : menu_(gtk_menu_new()), on_chosen_(std::move(on_chosen)) {
    for (const auto& entry : entries) {
        GtkWidget* item =
            entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
        if (!entry.separator) {
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* click = static_cast<EntryClick*>(data);
                    if (*click->on_chosen) (*click->on_chosen)(click->id);
                }),
                new EntryClick{&on_chosen_, entry.id},
                [](gpointer data, GClosure*) { delete static_cast<EntryClick*>(data); }, GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    // However it closes: an entry chosen, Escape, a click elsewhere, or its icon gone.
    g_signal_connect_swapped(gtk_widget_get_toplevel(menu_), "hide", G_CALLBACK(+[](TrayPopup* self) {
                                 self->opened_at_ = Icon::none;
                                 self->status_icon_ = nullptr;
                             }),
                             this);
}

TrayPopup::~TrayPopup() {
    // Destroying the menu drops the entries' handlers, which point into this object.
    gtk_widget_destroy(menu_);
}

// Called after the window was brought forward: the menu then opens above it and holds the
// pointer and keyboard.
void TrayPopup::at_point(int x, int y) {
    // A menu opens for an input event, which a call over the bus does not carry: the pointer's,
    // now, stands in for the panel's click.
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* click = gdk_event_new(GDK_BUTTON_RELEASE);
    click->button.window = GDK_WINDOW(g_object_ref(root));
    click->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
    if (x == 0 && y == 0) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu_), click);
    } else {
        const int scale = gdk_window_get_scale_factor(root);
        const GdkRectangle point{x / scale, y / scale, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, click);
    }
    gdk_event_free(click);
    status_icon_ = nullptr;
    opened_at_ = is_open() ? Icon::item : Icon::none;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void TrayPopup::at_status_icon(GtkStatusIcon* icon, guint button, guint32 time) {
    // GTK keeps the position function and its data with the menu, to place it again when its
    // size changes: they name this object, which the menu does not outlive, not the status
    // icon, which is made anew when a tray crashes.
    status_icon_ = icon;
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, place_at_status_icon, this, button, time);
    opened_at_ = is_open() ? Icon::status_icon : Icon::none;
    if (!is_open()) status_icon_ = nullptr;
}

void TrayPopup::place_at_status_icon(GtkMenu* menu, gint* x, gint* y, gboolean* push_in, gpointer data) {
    auto* self = static_cast<TrayPopup*>(data);
    if (self->status_icon_) gtk_status_icon_position_menu(menu, x, y, push_in, self->status_icon_);
}

G_GNUC_END_IGNORE_DEPRECATIONS

bool TrayPopup::is_open() const { return gtk_widget_get_visible(gtk_widget_get_toplevel(menu_)); }

void TrayPopup::icon_gone(Icon icon) {
    if (opened_at_ != icon || icon == Icon::none) return;
    gtk_menu_popdown(GTK_MENU(menu_));
    opened_at_ = Icon::none;
    status_icon_ = nullptr;
}

}  // namespace quilby
