#include "platform/linux/xdg_open.h"

#include <glib.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quilby {
namespace {

// The end of one run of the opener, told by the thread that waits for it.
struct Run {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> status;  // as waitpid gives it
};

// Starts the opener and a thread that waits for it to end, whenever that is, so that it never
// stays behind as a zombie.
std::expected<std::shared_ptr<Run>, std::string> start(const std::string& program, const std::string& url) {
    // The address is one argument of its own: no shell ever sees it.
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
        std::string message = error ? error->message : "cannot start " + program;
        g_clear_error(&error);
        return std::unexpected(message);
    }
    auto run = std::make_shared<Run>();
    try {
        std::thread([pid, run] {
            int status = 0;
            int reaped;
            do reaped = waitpid(pid, &status, 0);
            while (reaped < 0 && errno == EINTR);
            // Reaped elsewhere: its status is lost, and it was started.
            if (reaped < 0) status = 0;
            {
                std::lock_guard lock(run->mutex);
                run->status = status;
            }
            run->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: the opener was started, so it counts as opened.
        std::lock_guard lock(run->mutex);
        run->status = 0;
    }
    return run;
}

}  // namespace

std::expected<void, std::string> XdgOpener::open_url(const std::string& url) {
    auto run = start(program_, url);
    if (!run) return std::unexpected(run.error());
    std::unique_lock lock((*run)->mutex);
    if (!(*run)->ended.wait_for(lock, verdict_, [&] { return (*run)->status.has_value(); })) return {};
    const int status = *(*run)->status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return std::unexpected(program_ + " ended with exit status " + std::to_string(WEXITSTATUS(status)));
    return std::unexpected(program_ + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

void XdgOpener::open_url_no_wait(const std::string& url) { (void)start(program_, url); }

}  // namespace quilby
