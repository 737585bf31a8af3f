#include "platform/gtk/notifications.h"

#include <libnotify/notify.h>

namespace quilby {

NotificationService::NotificationService(const std::string& app_name) {
    initialised_ = notify_init(app_name.c_str());
}

NotificationService::~NotificationService() {
    if (initialised_) notify_uninit();
}

std::expected<void, std::string> NotificationService::show(const std::string& title, const std::string& body) {
    // libnotify keeps global state and is not made for concurrent callers.
    std::lock_guard lock(mutex_);
    if (!initialised_) return std::unexpected(std::string("the notification library could not start"));
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        std::string message = error ? error->message : "the notification was not shown";
        if (error) g_error_free(error);
        return std::unexpected(std::move(message));
    }
    return {};
}

}  // namespace quilby
