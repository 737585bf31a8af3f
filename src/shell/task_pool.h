// The asynchronous runtime of the slow commands: their tasks wait in one queue and run, in the
// order they came, on a small fixed pool of worker threads away from the event loop. A task's
// blocking job runs on the worker that runs the task; it is numbered, and a job that throws is
// reported with the pool's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

namespace quilby {

// "task {n} panicked with message \"...\"" (the message escaped) or "task {n} panicked".
std::string task_panic_text(std::uint64_t job_number, const std::string* message);
// "task {n} was cancelled"
std::string task_cancelled_text(std::uint64_t job_number);

std::uint64_t next_job_number();

// Runs one blocking job on the calling task thread; a job that throws has "panicked".
template <class F>
auto run_blocking_job(F&& job) -> std::expected<std::invoke_result_t<F>, std::string> {
    using T = std::invoke_result_t<F>;
    const std::uint64_t number = next_job_number();
    try {
        if constexpr (std::is_void_v<T>) {
            job();
            return {};
        } else {
            return job();
        }
    } catch (const std::exception& e) {
        const std::string message = e.what();
        return std::unexpected(task_panic_text(number, &message));
    } catch (...) {
        return std::unexpected(task_panic_text(number, nullptr));
    }
}

// Worker threads of the pool: a sync, an install, a version check and a game search can run
// at once; further tasks wait their turn. No task waits for the user: the folder dialog does
// its waiting on the event loop.
inline constexpr std::size_t kTaskWorkers = 4;

// Queues a task for the pool and returns at once, without waiting for a worker. When the pool
// has no worker and none can be started, the task is dropped before it ran: on_cancelled gets
// the pool's cancel text.
void spawn_task(std::function<void()> task, std::function<void(std::string)> on_cancelled);

}  // namespace quilby
