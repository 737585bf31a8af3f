// A D-Bus session bus of the test process's own, so that tests that own well-known names
// (a notification server, a tray host) never meet another test's.
#pragma once

namespace quilby::test {

// Starts a private session bus and points DBUS_SESSION_BUS_ADDRESS at it; call before anything
// connects to the session bus. Later calls do nothing. The bus lives as long as the process.
void use_private_session_bus();

}  // namespace quilby::test
