/*
 * Runs queued tasks on detached worker threads that share one State through a shared_ptr, so the
 * state lives as long as any worker. spawn queues a task and starts a worker only when queued
 * tasks outnumber idle workers and the cap allows; workers take tasks from the front, run them
 * outside the lock, and end after idle_limit without work. spawn_task keeps the program's single
 * pool.
 */
#include "shell/task_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quilby {

struct TaskPool::State {
    struct Queued {
        std::function<void()> task;
        std::function<void(std::string)> on_cancelled;
    };

    State(std::size_t max, std::chrono::milliseconds idle) : max_workers(max), idle_limit(idle) {}

    const std::size_t max_workers;
    const std::chrono::milliseconds idle_limit;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Queued> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;  // workers waiting for a task
};

TaskPool::TaskPool(std::size_t max_workers, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>(max_workers, idle_limit)) {}

void TaskPool::spawn(std::function<void()> task, std::function<void(std::string)> on_cancelled) {
    State& s = *state_;
    std::vector<State::Queued> dropped;
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(State::Queued{std::move(task), std::move(on_cancelled)});
        // With one idle worker and two queued tasks after the push, one more worker starts; while
        // idle workers at least match the queue, one of them takes the task.
        if (s.idle < s.queue.size() && s.workers < s.max_workers) {
            try {
                std::thread([state = state_] { work(state); }).detach();
                ++s.workers;
            } catch (const std::system_error&) {
                // Busy workers get to the queue in time; with none at all nothing would.
                if (s.workers == 0) {
                    dropped.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.end()));
                    s.queue.clear();
                }
            }
        }
    }
    // Notifies even when no thread was started, so an idle worker wakes for the new task.
    s.ready.notify_one();
    // Called after the lock is released, so a callback that spawns again cannot deadlock; each
    // dropped task gets a fresh job number.
    for (State::Queued& d : dropped) d.on_cancelled(task_cancelled_text(next_job_number()));
}

std::size_t TaskPool::workers() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers;
}

void TaskPool::work(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    while (true) {
        ++s.idle;
        // Returns false only when idle_limit passed with the queue still empty; idle counts this
        // worker while it waits, which spawn reads.
        const bool woken = s.ready.wait_for(lock, s.idle_limit, [&] { return !s.queue.empty(); });
        --s.idle;
        if (!woken) {
            // Counted off under the lock, so a task queued from now on starts a worker of its own.
            --s.workers;
            return;
        }
        State::Queued next = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();
        // Runs without the lock so other workers and spawn go on meanwhile.
        next.task();
        next = {};  // the task's captures go before the worker idles
        lock.lock();
    }
}

// Shared with run_blocking_job, so job numbers and cancel numbers come from one sequence starting
// at 1.
std::uint64_t next_job_number() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Only quotes, backslashes, newlines, carriage returns and tabs are escaped: job 3 with message
// a"b gives task 3 panicked with message "a\"b".
std::string task_panic_text(std::uint64_t job_number, const std::string* message) {
    std::string out = "task " + std::to_string(job_number) + " panicked";
    if (!message) return out;
    out += " with message \"";
    for (char c : *message) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string task_cancelled_text(std::uint64_t job_number) {
    return "task " + std::to_string(job_number) + " was cancelled";
}

void spawn_task(std::function<void()> task, std::function<void(std::string)> on_cancelled) {
    // Never destroyed: tasks may still be queued when the process ends.
    static TaskPool* const pool = new TaskPool(kTaskWorkerCap, kTaskWorkerIdle);
    pool->spawn(std::move(task), std::move(on_cancelled));
}

}  // namespace quilby
