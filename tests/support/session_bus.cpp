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

GDBusConnection* new_session_connection() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

}  // namespace quilby::test
