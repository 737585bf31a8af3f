// Desktop notifications (libnotify, org.freedesktop.Notifications).
#pragma once

#include <expected>
#include <mutex>
#include <string>

namespace quilby {

class NotificationService {
public:
    explicit NotificationService(const std::string& app_name);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Shows one notification; may be called from any thread. Fails when no notification
    // server answers.
    std::expected<void, std::string> show(const std::string& title, const std::string& body);

private:
    std::mutex mutex_;
    bool initialised_ = false;
};

}  // namespace quilby
