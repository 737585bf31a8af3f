// The tray menu as a popup of our own, for a left click and for hosts that do not read the
// exported menu; X11 only, where a program may place a menu at a screen point. The menu belongs
// to the icon that it was opened at, and closes when that icon goes.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace quilby {

class TrayPopup {
public:
    // on_chosen runs on the event loop with the id of the entry that the user chose.
    TrayPopup(const std::vector<TrayMenuItem>& entries, std::function<void(const std::string& id)> on_chosen);
    ~TrayPopup();
    TrayPopup(const TrayPopup&) = delete;
    TrayPopup& operator=(const TrayPopup&) = delete;

    enum class Icon { none, item, status_icon };

    // For the item on the bus: at a panel's click point, or at the pointer for (0, 0).
    void at_point(int x, int y);
    // At the status icon, for the click with this button at this time.
    void at_status_icon(GtkStatusIcon* icon, guint button, guint32 time);
    // The icon left the screen: the menu closes where it was opened at that icon.
    void icon_gone(Icon icon);

private:
    bool is_open() const;
    static void place_at_status_icon(GtkMenu* menu, gint* x, gint* y, gboolean* push_in, gpointer self);

    GtkWidget* menu_ = nullptr;
    Icon opened_at_ = Icon::none;
    // While the menu is open at the status icon; never kept past that icon.
    GtkStatusIcon* status_icon_ = nullptr;
    std::function<void(const std::string& id)> on_chosen_;
};

}  // namespace quilby
