// Handing work to the event loop (the GTK main loop on the thread that built the application).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace quilby::event_loop {

// Marks the calling thread as the event-loop thread.
void bind_to_this_thread();
bool on_loop_thread();

// Runs f at once on the event-loop thread; from any other thread, queues it (in call order) and
// returns without waiting.
void post(std::function<void()> f);

// Runs f on the event loop and waits for its result. Never call it from a thread the loop waits for.
template <class F>
auto call(F f) -> decltype(f()) {
    if (on_loop_thread()) return f();
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
}

}  // namespace quilby::event_loop
