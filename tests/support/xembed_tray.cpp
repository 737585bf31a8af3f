/*
 * Plays a system tray on an X connection of its own. It takes the screen's tray selection,
 * announces itself with a MANAGER message, and then drains its event queue every 10 ms from a GLib
 * timeout. A dock request reparents the icon into the tray window, sizes it to one slot and sends
 * XEmbed's embedded notify. A change to _XEMBED_INFO maps or unmaps the icon, and a destroyed icon
 * is dropped from icons_. XEmbedTrayProcess runs the same tray as a spawned tool, reads the docked
 * windows it prints to a file, and kills it when asked.
 */
#include "support/xembed_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace quilby::test {
namespace {

constexpr int kIconSize = XEmbedTray::kIconSize;
// Docking places icon n at x = (n % kSlots) * kIconSize, so a fifth icon (n = 4) lands at x 0, on
// top of the first.
constexpr int kSlots = 4;
constexpr long kRequestDock = 0;     // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY
// The bit in the second word of _XEMBED_INFO that asks for the icon to be mapped.
constexpr unsigned long kXEmbedMapped = 1;

// only_if_exists is False, so the atom is created when the server does not have it yet.
Atom atom(Display* display, const std::string& name) { return XInternAtom(display, name.c_str(), False); }

// Icons may go away at any time: X errors on this connection are expected and dropped. The
// handler is process-wide and GDK relies on its own, so it is put back at once.
template <typename F>
void ignoring_errors(Display* display, F f) {
    // Flushes earlier requests, so their errors go to the previous handler rather than the one
    // that drops them.
    XSync(display, False);
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int { return 0; });
    f();
    // Waits until every request made in f has been answered, so its errors are dropped before the
    // previous handler is put back.
    XSync(display, False);
    XSetErrorHandler(previous);
}

}  // namespace

XEmbedTray::XEmbedTray() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    // SubstructureNotifyMask on the tray window reports DestroyNotify for the icons docked in it,
    // which handle uses to drop them.
    attributes.event_mask = SubstructureNotifyMask;
    // An override-redirect window, so window managers leave it alone. It is kSlots icons wide and
    // one icon high, and sits flush with the screen's bottom-right corner.
    window_ =
        XCreateWindow(display_, root, DisplayWidth(display_, screen) - kSlots * kIconSize,
                      DisplayHeight(display_, screen) - kIconSize, kSlots * kIconSize, kIconSize, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(display_, window_);

    const Atom selection = atom(display_, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    // Another client may already hold the selection. In that case ready_ stays false and no
    // timeout is added, so events are never served.
    if (XGetSelectionOwner(display_, selection) != window_) return;
    // Icons made before the tray look for it again when it says so.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = atom(display_, "MANAGER");
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &manager);
    XSync(display_, False);
    ready_ = true;
    // The timeout carries this, which is why the destructor removes source_ before anything else.
    source_ = g_timeout_add(
        10,
        +[](gpointer self) -> gboolean {
            static_cast<XEmbedTray*>(self)->serve();
            return G_SOURCE_CONTINUE;
        },
        this);
}

XEmbedTray::~XEmbedTray() {
    // Removed before the display closes, so the timeout can never call serve on a closed
    // connection.
    if (source_) g_source_remove(source_);
    if (!display_) return;
    // As a tray that quits does: the icons go back to the root window, not down with ours.
    for (unsigned long icon : icons_) {
        XUnmapWindow(display_, icon);
        XReparentWindow(display_, icon, DefaultRootWindow(display_), 0, 0);
    }
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void XEmbedTray::serve() {
    ignoring_errors(display_, [this] {
        // Handles only the events already pending, so the main loop is never blocked.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
    });
}

void XEmbedTray::handle(const XEvent& event) {
    if (event.type == ClientMessage && event.xclient.window == window_ &&
        event.xclient.message_type == atom(display_, "_NET_SYSTEM_TRAY_OPCODE") &&
        event.xclient.data.l[1] == kRequestDock) {
        const auto icon = static_cast<Window>(event.xclient.data.l[2]);
        // A repeated request from an icon that is already docked is ignored, so the icon is not
        // moved or reported twice.
        if (std::find(icons_.begin(), icons_.end(), icon) != icons_.end()) return;
        // Input is selected before the existence check below, so a destroy or property change that
        // comes after that check still arrives.
        XSelectInput(display_, icon, StructureNotifyMask | PropertyChangeMask);
        // GTK may replace the window that asked before the request is read.
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, icon, &attributes)) return;
        XReparentWindow(display_, icon, window_, static_cast<int>(icons_.size() % kSlots) * kIconSize, 0);
        XResizeWindow(display_, icon, kIconSize, kIconSize);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = atom(display_, "_XEMBED");
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = kEmbeddedNotify;
        // data.l[3] carries the embedder's window, and data.l[2] and data.l[4] stay 0 from the
        // zeroed event.
        notify.xclient.data.l[3] = static_cast<long>(window_);
        XSendEvent(display_, icon, False, NoEventMask, &notify);
        icons_.push_back(icon);
        // Applies the icon's current info at once, because the PropertyNotify path only sees later
        // changes.
        follow_info(icon);
        if (on_dock) on_dock(icon);
    } else if (event.type == PropertyNotify && event.xproperty.atom == atom(display_, "_XEMBED_INFO")) {
        follow_info(event.xproperty.window);
    } else if (event.type == DestroyNotify) {
        // Only removes the window from icons_. Docked windows keep their places, and the next
        // icon's slot is worked out from the shorter list.
        std::erase(icons_, event.xdestroywindow.window);
    }
}

// An icon is on the screen while its _XEMBED_INFO says "mapped" (or it has none).
void XEmbedTray::follow_info(unsigned long icon) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom info = atom(display_, "_XEMBED_INFO");
    bool mapped = true;
    // Reads two 32-bit items of type _XEMBED_INFO. A property that is missing, of another type or
    // too short leaves mapped true. Xlib returns format-32 data as longs, hence the unsigned long
    // cast.
    if (XGetWindowProperty(display_, icon, info, 0, 2, False, info, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count >= 2) {
        mapped = (reinterpret_cast<unsigned long*>(data)[1] & kXEmbedMapped) != 0;
    }
    if (data) XFree(data);
    if (mapped) {
        XMapRaised(display_, icon);
    } else {
        XUnmapWindow(display_, icon);
    }
    // Flushes rather than syncs, so the timeout goes back to the main loop without waiting on the
    // server.
    XFlush(display_);
}

bool XEmbedTray::shown(unsigned long icon) {
    // Drains pending events first, so map changes the icon has asked for are applied before the
    // check.
    serve();
    bool viewable = false;
    ignoring_errors(display_, [&] {
        XWindowAttributes attributes{};
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XGetWindowAttributes(display_, icon, &attributes) ||
            !XQueryTree(display_, icon, &root, &parent, &children, &count)) {
            return;
        }
        if (children) XFree(children);
        // IsViewable also needs every ancestor to be mapped. The parent check rules out an icon
        // that has gone back to the root window.
        viewable = parent == window_ && attributes.map_state == IsViewable;
    });
    return viewable;
}

std::pair<int, int> XEmbedTray::middle(unsigned long icon) {
    int x = 0, y = 0;
    Window child = 0;
    // Uses kIconSize for the centre, not the icon's current size.
    XTranslateCoordinates(display_, icon, DefaultRootWindow(display_), kIconSize / 2, kIconSize / 2, &x, &y, &child);
    return {x, y};
}

void XEmbedTray::resize(unsigned long icon, int size) {
    ignoring_errors(display_, [&] { XResizeWindow(display_, icon, size, size); });
}

XEmbedTrayProcess::XEmbedTrayProcess(const std::string& tool) : display_(XOpenDisplay(nullptr)) {
    // g_spawn wants a mutable argv. The tool is passed as argv[0], with no arguments.
    char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
    const std::filesystem::path out = dir_ / "out";
    // The tool's stdout goes to this file, which icons() reads back. O_CLOEXEC keeps the parent's
    // copy of the descriptor out of other children.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0) return;
    GPid pid = 0;
    // G_SPAWN_SEARCH_PATH is not set, so tool must be a path. DO_NOT_REAP_CHILD leaves the child's
    // exit to crash's waitpid.
    if (g_spawn_async_with_pipes_and_fds(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1,
                                         out_fd, -1, nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, nullptr)) {
        pid_ = pid;
    }
    ::close(out_fd);
}

XEmbedTrayProcess::~XEmbedTrayProcess() {
    // Kills the tool, if it is still running, before the connection closes.
    crash();
    if (display_) XCloseDisplay(display_);
}

std::vector<unsigned long> XEmbedTrayProcess::icons() const {
    std::vector<unsigned long> out;
    // Rereads the whole file on each call. Only lines starting with 0x count, and they are parsed
    // as hex, so 0x1a00003 gives 27262979.
    std::istringstream lines(read_file(dir_ / "out"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("0x")) out.push_back(std::stoul(line, nullptr, 16));
    }
    return out;
}

std::pair<int, int> XEmbedTrayProcess::middle(unsigned long icon) const {
    int x = 0, y = 0;
    Window child = 0;
    // Without a connection the result stays (0, 0).
    if (display_) {
        XTranslateCoordinates(display_, icon, DefaultRootWindow(display_), kIconSize / 2, kIconSize / 2, &x, &y,
                              &child);
    }
    return {x, y};
}

void XEmbedTrayProcess::crash() {
    // pid_ is 0 after a crash or a failed spawn, so later calls do nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child, so that once this returns the process has exited and leaves no zombie.
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
    pid_ = 0;
}

}  // namespace quilby::test
