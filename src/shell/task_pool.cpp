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
namespace {

struct Queued {
    std::function<void()> task;
    std::function<void(std::string)> on_cancelled;
};

// Workers are started as the queue needs them, up to kTaskWorkers, and then wait for work for
// the life of the process.
class Pool {
public:
    void submit(Queued entry) {
        std::vector<Queued> dropped;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(entry));
            if (idle_ < queue_.size() && workers_ < kTaskWorkers) {
                try {
                    std::thread([this] { work(); }).detach();
                    ++workers_;
                } catch (const std::system_error&) {
                    // Busy workers get to the queue in time; with none at all nothing would.
                    if (workers_ == 0) {
                        dropped.assign(std::make_move_iterator(queue_.begin()),
                                       std::make_move_iterator(queue_.end()));
                        queue_.clear();
                    }
                }
            }
        }
        ready_.notify_one();
        for (Queued& d : dropped) d.on_cancelled(task_cancelled_text(next_job_number()));
    }

private:
    [[noreturn]] void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            Queued next = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            next.task();
            next = {};  // the task's captures go before the worker idles
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Queued> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
};

// Never destroyed: its workers wait on it until the process ends.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

std::uint64_t next_job_number() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string task_panic_text(std::uint64_t job_number, const std::string* message) {
    std::string out = "task " + std::to_string(job_number) + " panicked";
    if (!message) return out;
    out += " with message \"";
    for (char c : *message) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string task_cancelled_text(std::uint64_t job_number) {
    return "task " + std::to_string(job_number) + " was cancelled";
}

void spawn_task(std::function<void()> task, std::function<void(std::string)> on_cancelled) {
    pool().submit(Queued{std::move(task), std::move(on_cancelled)});
}

}  // namespace quilby
