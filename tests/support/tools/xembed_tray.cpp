// A stand-in for a panel's X11 system tray in a process of its own, for tests that end it as a
// crash does (SIGKILL): takes the screen's tray selection, docks the icons that ask for it, and
// prints "ready", then one line per docked icon (its window, as 0x-hex), until it is stopped.
// Exits with 1 when the display or the selection is not to be had.
#include <cstdio>

#include "support/main_loop.h"
#include "support/xembed_tray.h"

int main() {
    quilby::test::XEmbedTray tray;
    if (!tray.ready()) {
        std::fprintf(stderr, "xembed-tray: no display, or its tray selection is taken\n");
        return 1;
    }
    tray.on_dock = [](unsigned long icon) {
        std::printf("0x%lx\n", icon);
        std::fflush(stdout);
    };
    return quilby::test::serve_until_stopped();
}
