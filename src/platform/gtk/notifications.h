// Desktop notifications (libnotify, org.freedesktop.Notifications).
#pragma once

#include <expected>
#include <span>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace quilby {

class NotificationService {
public:
    // icon_png: the picture that every notification carries (the program's icon).
    NotificationService(const std::string& app_name, std::span<const unsigned char> icon_png);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Hands one notification to the notifier and returns at once; may be called from any
    // thread. A notification server may take its time to answer, or never answer: whoever
    // notifies (an upload, holding its lock) does not wait for it. Fails only when the
    // notification library could not start; what the server makes of it is not reported.
    std::expected<void, std::string> show(const std::string& title, const std::string& body);

private:
    bool started_ = false;
    GdkPixbuf* icon_ = nullptr;
};

}  // namespace quilby
