// A D-Bus session bus of the test process's own, so that tests that own well-known names
// (a notification server, a tray host) never meet another test's.
#pragma once

typedef struct _GDBusConnection GDBusConnection;

namespace quilby::test {

// Starts a private session bus and points DBUS_SESSION_BUS_ADDRESS at it; call before anything
// connects to the session bus. Later calls do nothing. The bus lives as long as the process.
void use_private_session_bus();

// A connection of its own to the session bus, beside the one the code under test shares; it
// does not end the process when it closes. nullptr when there is no bus.
GDBusConnection* new_session_connection();

}  // namespace quilby::test
