/*
 * Starts each private display server as a child process that dies with this process, waits until
 * it accepts clients, and only then points this process's environment at it; each destructor stops
 * and reaps the child. PrivateXServer learns its display number from what Xvfb writes on a pipe.
 * HeadlessWayland starts the compositor on the private session bus and waits for its socket to
 * appear in its own runtime folder.
 */
#include "support/private_display.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/session_bus.h"

namespace quilby::test {
namespace {

// A server left behind by a test that crashed would hold its display until the machine stops.
void end_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// A pid of -1 means nothing was started. The waitpid reaps the child, since
// G_SPAWN_DO_NOT_REAP_CHILD leaves reaping to this code.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// WNOHANG returns at once, and a result equal to pid means the child has exited and is now reaped,
// so it must not be killed or waited on again.
bool ended(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

}  // namespace

PrivateXServer::PrivateXServer() {
    // -displayfd: Xvfb takes the first free display number and writes it once it accepts clients.
    // -noreset: by default the server starts afresh, keymap and all, whenever its last client
    // leaves, as a test's keymap tool does.
    gchar* argv[] = {const_cast<gchar*>("Xvfb"),       const_cast<gchar*>("-displayfd"),
                     const_cast<gchar*>("1"),          const_cast<gchar*>("-noreset"),
                     const_cast<gchar*>("-screen"),    const_cast<gchar*>("0"),
                     const_cast<gchar*>("640x480x24"), nullptr};
    GPid pid = 0;
    gint out = -1;
    // The stdout pipe is where -displayfd 1 makes Xvfb write the display number and a newline.
    if (!g_spawn_async_with_pipes(
            nullptr, argv, nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
            end_with_parent, nullptr, &pid, nullptr, &out, nullptr, nullptr)) {
        // On failure pid_ stays -1 and name_ stays empty, so running() is false and the destructor
        // does nothing.
        return;
    }
    pid_ = pid;
    // The number is read one byte at a time, waiting at most 20 s for each byte, until a newline
    // arrives. For example, "3\n" gives the number "3" and the name ":3".
    std::string number;
    pollfd ready{out, POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 20000) == 1 && read(out, &c, 1) == 1 && c != '\n') number += c;
    close(out);
    // A timeout, an end of file or a server that died leaves c other than a newline. Then name_
    // stays empty, but pid_ is still set, so the destructor stops the server all the same.
    if (number.empty() || c != '\n') return;
    name_ = ":" + number;
    g_setenv("DISPLAY", name_.c_str(), TRUE);
}

PrivateXServer::~PrivateXServer() { stop(pid_); }

HeadlessWayland::HeadlessWayland() {
    // The environment copied below is taken after this call, so the compositor inherits the
    // private bus address.
    use_private_session_bus();
    const std::string runtime = runtime_.path().string();
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
    // The unsets apply only to the child's environment; this process keeps its own until the
    // socket exists.
    env = g_environ_unsetenv(env, "DISPLAY");
    env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
    gchar* argv[] = {const_cast<gchar*>("mutter"),
                     const_cast<gchar*>("--headless"),
                     const_cast<gchar*>("--wayland"),
                     const_cast<gchar*>("--no-x11"),
                     const_cast<gchar*>("--wayland-display"),
                     const_cast<gchar*>("wayland-0"),
                     const_cast<gchar*>("--virtual-monitor"),
                     const_cast<gchar*>("1280x800"),
                     nullptr};
    GPid pid = 0;
    const bool spawned =
        g_spawn_async(nullptr, argv, env,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      end_with_parent, nullptr, &pid, nullptr);
    g_strfreev(env);
    if (!spawned) return;
    pid_ = pid;
    const auto socket = runtime_ / "wayland-0";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms for at most 20 s.
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < limit) {
        if (ended(pid_)) {
            // ended() has already reaped the child, so pid_ is cleared and the destructor does not
            // signal a pid that is no longer this child.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout running_ stays false, but pid_ is kept, so the destructor still stops the
    // compositor.
    if (!std::filesystem::exists(socket)) return;
    running_ = true;
    g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
    g_setenv("WAYLAND_DISPLAY", "wayland-0", TRUE);
    g_setenv("GDK_BACKEND", "wayland", TRUE);
    g_unsetenv("DISPLAY");
}

HeadlessWayland::~HeadlessWayland() { stop(pid_); }

}  // namespace quilby::test
