// Serving the default GLib main context while a test waits for something to happen.
#pragma once

#include <chrono>
#include <functional>

namespace quilby::test {

// Iterates the default main context until done() holds or the limit passes; true when it held.
// The limit only bounds a hang: tests never assert how long anything took.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Iterates the default main context for a while, for "nothing else happens" checks.
void pump_for(std::chrono::milliseconds time);

// For the stand-in desktop tools that scripts start: prints "ready", then serves the default
// main context until the process is stopped.
int serve_until_stopped();

}  // namespace quilby::test
