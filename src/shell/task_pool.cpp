#include "shell/task_pool.h"

#include <system_error>
#include <thread>

namespace quilby {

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

void spawn_task(std::function<void()> task, const std::function<void(std::string)>& on_cancelled) {
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
        on_cancelled(task_cancelled_text(next_job_number()));
    }
}

}  // namespace quilby
