/*
 * Runs a call on a thread of its own, which reports through a promise shared with this thread, and
 * ends the whole process when the call outlasts its limit.
 */
#include "support/time_limit.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace quilby::test {

void run_or_fail(const std::function<void()>& call, std::chrono::seconds limit) {
    // The promise is shared so the runner thread can still reach it whatever happens to this
    // frame.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread runner([call, done] {
        try {
            call();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: a call did not end within %lld seconds; it is stuck\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // _Exit ends the process without running destructors, so the still-joinable runner thread
        // and its stuck call are never touched.
        std::_Exit(EXIT_FAILURE);
    }
    runner.join();
    // get() throws the call's exception again, after the thread has been joined.
    finished.get();
}

}  // namespace quilby::test
