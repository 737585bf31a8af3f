/*
 * Opens a second X connection of its own and uses it to take and release passive key grabs on the
 * root window, and to put keysyms on free key codes and clear them again. Each call syncs after
 * its requests, so the server has acted on them before the call returns. grab learns whether the
 * server refused through the file-level flag, which a temporary error handler sets, because a
 * refused XGrabKey shows up only as an asynchronous error.
 */
#include "support/x_client.h"

#include <X11/Xlib.h>

#include "platform/shortcut.h"

namespace quilby::test {
namespace {

// Set by grab's temporary error handler. The handler is a lambda with no captures, turned into a
// plain function pointer, so a global is the only state it can reach.
bool failed = false;

// Alt becomes Mod1 and Super becomes Mod4, and any other bit is dropped, so Control|Super gives
// ControlMask|Mod4Mask.
unsigned x_modifiers(unsigned modifiers) {
    unsigned out = 0;
    if (modifiers & Shortcut::Shift) out |= ShiftMask;
    if (modifiers & Shortcut::Control) out |= ControlMask;
    if (modifiers & Shortcut::Alt) out |= Mod1Mask;
    if (modifiers & Shortcut::Super) out |= Mod4Mask;
    return out;
}

}  // namespace

OtherXClient::OtherXClient() : display_(XOpenDisplay(nullptr)) {}

OtherXClient::~OtherXClient() {
    if (display_) XCloseDisplay(display_);
}

bool OtherXClient::grab(const std::string& keysym, unsigned modifiers) {
    if (!display_) return false;
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str()));
    // XKeysymToKeycode gives 0 when no key carries the keysym, which includes a name that
    // XStringToKeysym does not know.
    if (code == 0) return false;
    // Flushes earlier requests, so that only errors from the grab below reach the temporary
    // handler.
    XSync(display_, False);
    failed = false;
    // The handler is process-wide and GDK relies on its own: put it back at once.
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
        failed = true;
        return 0;
    });
    XGrabKey(display_, code, x_modifiers(modifiers), DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
    // Waits for the server, so any error from XGrabKey is handled before the old handler comes
    // back.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !failed;
}

int OtherXClient::map_spare_key(const std::string& keysym) {
    if (!display_) return 0;
    int low = 0;
    int high = 0;
    XDisplayKeycodes(display_, &low, &high);
    int per_code = 0;
    // The map holds one row of per_code keysyms per key code from low to high, and the row for
    // code c starts at (c - low) * per_code.
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &per_code);
    if (!map) return 0;
    int spare = 0;
    // Above the lowest code, which some keymaps keep unused on purpose.
    for (int code = low + 1; code <= high && spare == 0; ++code) {
        bool empty = true;
        for (int i = 0; i < per_code; ++i) empty = empty && map[(code - low) * per_code + i] == NoSymbol;
        // A code counts as spare only when every column of its row is NoSymbol, and the loop stops
        // at the first such code.
        if (empty) spare = code;
    }
    XFree(map);
    if (spare == 0) return 0;
    KeySym sym = XStringToKeysym(keysym.c_str());
    // Gives the spare code a single column holding the keysym.
    XChangeKeyboardMapping(display_, spare, 1, &sym, 1);
    XSync(display_, False);
    return spare;
}

void OtherXClient::unmap_key(int keycode) {
    if (!display_ || keycode == 0) return;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_, keycode, 1, &none, 1);
    XSync(display_, False);
}

void OtherXClient::ungrab(const std::string& keysym, unsigned modifiers) {
    if (!display_) return;
    XUngrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str())), x_modifiers(modifiers),
               DefaultRootWindow(display_));
    XSync(display_, False);
}

}  // namespace quilby::test
