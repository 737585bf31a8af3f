// The stand-in for the tray item while no watcher on the bus shows it, on X11: a GtkStatusIcon,
// which docks in the screen's system tray (XEmbed). A left click brings the program forward and
// opens the menu at the icon, a right click opens the menu alone.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/tray_popup.h"
#include "platform/gtk/x11_icon_errors.h"

namespace quilby {

class StatusIcon {
public:
    struct Setup {
        std::string tooltip;
        GdkPixbuf* picture = nullptr;  // may be null; outlives the status icon
        TrayPopup* popup = nullptr;    // outlives the status icon
        std::function<void()> on_left_click;
        // Each time it was shown or hidden, or docked in a tray or left it.
        std::function<void()> on_change;
    };

    // Whether there can be one here: on X11 only.
    static bool possible();

    explicit StatusIcon(Setup setup);
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // Made the first time it is shown; where none is possible, this does nothing.
    void show(bool shown);
    // Shown, and held by an X11 tray.
    bool held() const;

private:
    void make();
#ifdef GDK_WINDOWING_X11
    static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
#endif
    void docked();
    static gboolean replace(gpointer self);
    void drop();

    Setup setup_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* window_ = nullptr;  // its window in the tray, which lives as long as it does
    unsigned replace_id_ = 0;
#ifdef GDK_WINDOWING_X11
    std::unique_ptr<IconErrors> icon_errors_;
#endif
};

}  // namespace quilby
