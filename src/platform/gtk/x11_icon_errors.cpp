#include "platform/gtk/x11_icon_errors.h"

#ifdef GDK_WINDOWING_X11
#include <X11/extensions/render.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <array>
#include <utility>

// Where Xlib declares its unpacking of errors; after the standard headers, since it defines min
// and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quilby {
namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// For each display that ours went in for, what unpacked each error code before ours.
struct Unpacking {
    Display* display;
    std::array<WireToError, 256> next;
};
std::vector<Unpacking>& unpackings() {
    static std::vector<Unpacking> all;
    return all;
}

const Unpacking* unpacking_of(Display* display) {
    for (const Unpacking& u : unpackings()) {
        if (u.display == display) return &u;
    }
    return nullptr;
}

// GDK draws through cairo, which keeps a GC for each depth that it draws at, made on the drawable
// that it first needed one for. Made on an icon window that a tray had taken down (or on a pixmap
// made on one), that GC never exists, and all of cairo's drawing at its depth fails from then on.
// They are made here first, on pixmaps of cairo's own, at the depths that the icon is drawn at:
// the screen's, and that of pictures with alpha.
void make_drawing_gcs(Display* display) {
    const int screen = DefaultScreen(display);
    cairo_surface_t* root =
        cairo_xlib_surface_create(display, RootWindow(display, screen), DefaultVisual(display, screen), 1, 1);
    for (cairo_content_t content : {CAIRO_CONTENT_COLOR, CAIRO_CONTENT_COLOR_ALPHA}) {
        cairo_surface_t* pixmap = cairo_surface_create_similar(root, content, 1, 1);
        cairo_surface_t* image = cairo_surface_map_to_image(pixmap, nullptr);
        cairo_surface_mark_dirty(image);  // else nothing is drawn back
        cairo_surface_unmap_image(pixmap, image);
        cairo_surface_destroy(pixmap);
    }
    cairo_surface_destroy(root);
}

}  // namespace

IconErrors::IconErrors(Display* display) : display_(display) {
    make_drawing_gcs(display);
    int opcode = 0, first_event = 0, first_error = 0;
    if (XQueryExtension(display, "RENDER", &opcode, &first_event, &first_error)) render_errors_ = first_error;
    if (!unpacking_of(display)) {
        Unpacking& ours = unpackings().emplace_back(Unpacking{.display = display, .next = {}});
        for (int code = 1; code < 256; ++code) ours.next[code] = XESetWireToError(display, code, on_wire_error);
    }
    active = this;
    gdk_window_add_filter(nullptr, on_event, this);
}

IconErrors::~IconErrors() {
    gdk_window_remove_filter(nullptr, on_event, this);
    if (settle_id_) g_source_remove(settle_id_);
    if (active == this) active = nullptr;
}

void IconErrors::icon_window(unsigned long window) {
    if (is_icon_window(window)) return;
    windows_.push_back(window);
    // GDK gives each toplevel a child window of its own (for focus and the user time), which
    // goes down with it and which GDK still writes to: it is the icon's as well. A window that
    // is gone already answers with an error about itself, which is the icon's.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) icon_window(children[i]);
    if (children) XFree(children);
}

// With the display locked: no request may be made here.
Bool IconErrors::on_wire_error(Display* display, XErrorEvent* error, xError* wire) {
    const Unpacking* ours = unpacking_of(display);
    const WireToError next = ours ? ours->next[error->error_code & 0xFF] : nullptr;
    if (next && !next(display, error, wire)) return False;
    return !(active && display == active->display_ && active->is_icons(*error));
}

GdkFilterReturn IconErrors::on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<IconErrors*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (self->tearing_down_) self->settle();
    // GDK lets go of the window, and of what it drew it with, while it reads this event.
    if (event->type == DestroyNotify && self->is_icon_window(event->xdestroywindow.window))
        self->going(NextRequest(self->display_));
    return GDK_FILTER_CONTINUE;
}

void IconErrors::going(unsigned long from) {
    if (tearing_down_ && teardown_from_ <= from) return;
    teardown_from_ = from;
    if (std::exchange(tearing_down_, true)) return;
    // Its end: once the answers to every request so far are in, before the next event is read
    // or sooner when none comes.
    settle_id_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<IconErrors*>(data);
            self->settle_id_ = 0;
            self->settle();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

bool IconErrors::is_icon_window(unsigned long window) const {
    return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
}

bool IconErrors::is_icons(const XErrorEvent& error) {
    if (is_icon_window(error.resourceid)) {
        // Gone before GDK heard of it: what GDK makes on the window from this request on (the
        // pixmap that it paints in, and the pictures of that) is never made.
        going(error.serial);
        return true;
    }
    if (!tearing_down_ || error.serial < teardown_from_) return false;
    return error.error_code == BadDrawable || error.error_code == BadPixmap ||
           (render_errors_ >= 0 && error.error_code == render_errors_ + BadPicture);
}

void IconErrors::settle() {
    if (settle_id_) g_source_remove(std::exchange(settle_id_, 0));
    XSync(display_, False);
    tearing_down_ = false;
}

}  // namespace quilby
#endif
