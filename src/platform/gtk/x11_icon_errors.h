// X errors that a tray which crashes leaves the tray icon's windows with (X11 only).
#pragma once

#include <gdk/gdk.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>

#include <vector>

namespace quilby {

// A tray that crashes takes the docked icon's window down with its own, behind GDK's back. GDK
// then lets go of that window and of what it drew it with, and the X server answers with errors
// about resources that are gone already, for which GDK's own handler ends the program. Errors
// of those kinds about the icon's windows are dropped; every other error goes on to the handler
// that was in place before (GDK's). The X error handler is the process's: one at a time.
class IconErrors {
public:
    explicit IconErrors(Display* display);
    ~IconErrors();
    IconErrors(const IconErrors&) = delete;
    IconErrors& operator=(const IconErrors&) = delete;

    // A window of the icon: as it is made, and each time it docks.
    void icon_window(unsigned long window);

private:
    static int on_error(Display* display, XErrorEvent* error);
    // Runs before GDK reads each X event.
    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

    bool is_icon_window(unsigned long window) const;
    bool about_gone_icon(const XErrorEvent& error) const;
    void settle();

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

}  // namespace quilby
#endif
