// X errors that a tray going away leaves the tray icon's windows with (X11 only).
#pragma once

#include <gdk/gdk.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <vector>

namespace quilby {

// A tray that crashes takes the docked icon's window down with its own, behind GDK's back, and
// GTK may still be at work on that window (hiding it, painting it) before it hears of that. The
// X server answers with errors about a window that is gone already, for which GDK's own handler
// ends the program. What is dropped:
// - any error about one of the icon's windows, known by their ids from the moment they are made;
// - while the icon's windows are going, errors saying that a drawable, a pixmap or a RENDER
//   picture does not exist. GDK paints in a pixmap made on the window, which is then never
//   made, and draws on it through pictures that are never made either; the window's own
//   pictures go down with it. Those errors name these, not the window.
// The icon's windows are going from the first request that fails on one of them, or from the
// moment GDK reads that one was destroyed, until all requests made so far are answered, which is
// waited for before the next event is read. Errors that would come later still, from a GC that
// cairo made on a window that was gone and kept for all its drawing, are kept from happening:
// cairo has its GCs made before the icon is drawn.
//
// Errors are dropped as Xlib unpacks them, before any handler sees them: while GDK traps the
// errors of a request it puts a handler of its own in place, which ends the program over the
// error of an earlier request about the icon that is read in the meantime. Every other error
// goes on to whatever handler is in place. The unpacking is the display's: ours goes in once for
// a display, in front of what was there, and stays, handing every error on while no icon is
// made.
class IconErrors {
public:
    explicit IconErrors(Display* display);
    ~IconErrors();
    IconErrors(const IconErrors&) = delete;
    IconErrors& operator=(const IconErrors&) = delete;

    // A window of the icon, with the windows inside it: as it is made, and each time it docks.
    void icon_window(unsigned long window);

private:
    static Bool on_wire_error(Display* display, XErrorEvent* error, xError* wire);
    // Runs before GDK reads each X event.
    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

    bool is_icon_window(unsigned long window) const;
    // Whether the error is the icon's; one about an icon window means that window is gone.
    bool is_icons(const XErrorEvent& error);
    void going(unsigned long from);
    void settle();

    static inline IconErrors* active = nullptr;
    Display* display_;
    int render_errors_ = -1;              // the RENDER extension's first error code
    std::vector<unsigned long> windows_;  // the icon's windows, as they were made and docked
    // From the first request that failed on an icon window, or that GDK sent after hearing that
    // one is gone, until all requests so far are answered.
    bool tearing_down_ = false;
    unsigned long teardown_from_ = 0;
    unsigned settle_id_ = 0;
};

}  // namespace quilby
#endif
