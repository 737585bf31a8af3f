// The asynchronous runtime of the slow commands: their tasks wait in one queue and run, in the
// order they came, on worker threads away from the event loop. A task's blocking job runs on
// the worker that runs the task (the task only waits for it, so a thread of its own would sit
// idle); the job is numbered, and a job that throws is reported with the pool's texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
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

// Most slow commands spend their time waiting (for the upload lock, for the site), so a task
// gets a worker of its own whenever every worker is busy: a waiting sync never keeps an install
// from starting. The cap only stops a burst of calls from starting threads without end; a
// user's clicks never come near it, and calls beyond it wait in the queue.
inline constexpr std::size_t kTaskWorkerCap = 64;
// A worker left without work this long ends; the next burst starts new ones.
inline constexpr std::chrono::milliseconds kTaskWorkerIdle = std::chrono::seconds(10);

// Workers are started as tasks come, up to max_workers, and end after idle_limit without work.
// A pool's workers keep what they share alive, so dropping the pool ends nothing early.
class TaskPool {
public:
    TaskPool(std::size_t max_workers, std::chrono::milliseconds idle_limit);

    // Queues a task and returns at once, without waiting for a worker. When the pool has no
    // worker and none can be started, the task is dropped before it ran: on_cancelled gets the
    // pool's cancel text.
    void spawn(std::function<void()> task, std::function<void(std::string)> on_cancelled);
    // Workers started and not yet ended.
    std::size_t workers() const;

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

// spawn on the program's one pool (kTaskWorkerCap, kTaskWorkerIdle).
void spawn_task(std::function<void()> task, std::function<void(std::string)> on_cancelled);

}  // namespace quilby
