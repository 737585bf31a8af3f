#include "platform/gtk/event_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quilby::event_loop {
namespace {

std::atomic<std::thread::id> loop_thread;

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void bind_to_this_thread() { loop_thread = std::this_thread::get_id(); }

bool on_loop_thread() { return loop_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> f) {
    if (on_loop_thread()) {
        f();
        return;
    }
    // Always a queued source: g_main_context_invoke would run f right here when the loop
    // happens to be idle and unowned.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, new std::function<void()>(std::move(f)), destroy);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace quilby::event_loop
