/*
 * Keeps the default GLib main context running while a test waits for a condition, and gives helper
 * processes a main that serves it until they are killed.
 */
#include "support/main_loop.h"

#include <glib.h>

#include <cstdio>
#include <thread>

namespace quilby::test {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // done() is checked before the deadline, so a condition already true returns true even
        // with a zero limit.
        if (std::chrono::steady_clock::now() > end) return false;
        // Non-blocking, since done() may turn true from another thread without waking the loop.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

int serve_until_stopped() {
    // Flushed before the loop starts, so a reader of stdout gets the line at once even when output
    // is buffered.
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace quilby::test
