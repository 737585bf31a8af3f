// An IPC reply that remembers its one answer and lets a test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app_handle.h"

namespace quilby::test {

class RecordingReply : public Reply {
public:
    void resolve(std::string json) override { set(true, std::move(json)); }
    void reject(std::string text) override { set(false, std::move(text)); }

    // Waits for the answer; nullopt when none came in time.
    std::optional<std::pair<bool, std::string>> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, timeout, [&] { return answers_ > 0; })) return std::nullopt;
        return std::make_pair(ok_, text_);
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    void set(bool ok, std::string text) {
        {
            std::lock_guard lock(mutex_);
            ++answers_;
            if (answers_ == 1) {
                ok_ = ok;
                text_ = std::move(text);
            }
        }
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    int answers_ = 0;
    bool ok_ = false;
    std::string text_;
};

}  // namespace quilby::test
