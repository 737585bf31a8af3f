#include "support/x_client.h"

#include <X11/Xlib.h>

#include "platform/shortcut.h"

namespace quilby::test {
namespace {

bool failed = false;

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
    if (code == 0) return false;
    XSync(display_, False);
    failed = false;
    // The handler is process-wide and GDK relies on its own: put it back at once.
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
        failed = true;
        return 0;
    });
    XGrabKey(display_, code, x_modifiers(modifiers), DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !failed;
}

void OtherXClient::ungrab(const std::string& keysym, unsigned modifiers) {
    if (!display_) return;
    XUngrabKey(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str())), x_modifiers(modifiers),
               DefaultRootWindow(display_));
    XSync(display_, False);
}

}  // namespace quilby::test
