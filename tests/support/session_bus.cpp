#include "support/session_bus.h"

#include <gio/gio.h>

namespace quilby::test {

void use_private_session_bus() {
    static GTestDBus* bus = [] {
        // GTestDBus clears DISPLAY (against X11 bus autolaunch); the tests need their display.
        const gchar* display = g_getenv("DISPLAY");
        gchar* kept = display ? g_strdup(display) : nullptr;
        GTestDBus* b = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(b);
        if (kept) g_setenv("DISPLAY", kept, TRUE);
        g_free(kept);
        // Never taken down: libraries keep the session connection for the process's life, and
        // GTestDBus ends the daemon when the process ends.
        return b;
    }();
    (void)bus;
}

}  // namespace quilby::test
