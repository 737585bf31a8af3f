#include "platform/gtk/notifications.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quilby {
namespace {

struct Notice {
    std::string title;
    std::string body;
    GdkPixbuf* icon;  // a reference of its own, or nullptr
};

// libnotify keeps one connection to the notification server for the whole process, and so
// does the notifier: one thread that shows the notices one after the other, as long as the
// server takes to answer each. The library's D-Bus proxy lives in the thread's own main
// context, where it learns of the server coming and going before each notice.
class Notifier {
public:
    static Notifier* get() {
        // Never destroyed: its thread may still wait for a server's answer when the process ends.
        static Notifier* notifier = [] {
            auto* n = new Notifier();
            try {
                std::thread([n] { n->run(); }).detach();
            } catch (const std::system_error&) {
                delete n;
                return static_cast<Notifier*>(nullptr);
            }
            return n;
        }();
        return notifier;
    }

    void push(Notice notice) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(notice));
        }
        changed_.notify_one();
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (;;) {
            Notice notice;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !waiting_.empty(); });
                notice = std::move(waiting_.front());
                waiting_.pop_front();
            }
            while (g_main_context_iteration(context, FALSE)) {
            }
            show(notice);
            if (notice.icon) g_object_unref(notice.icon);
        }
    }

    // Blocks until the server answered, or until D-Bus gives up on it; a failure is dropped.
    static void show(const Notice& notice) {
        NotifyNotification* notification = notify_notification_new(notice.title.c_str(), notice.body.c_str(), nullptr);
        // Sent as the "image-data" hint, which servers show as the notification's icon.
        if (notice.icon) notify_notification_set_image_from_pixbuf(notification, notice.icon);
        notify_notification_show(notification, nullptr);
        g_object_unref(notification);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Notice> waiting_;
};

}  // namespace

NotificationService::NotificationService(const std::string& app_name, std::span<const unsigned char> icon_png) {
    // Left initialised for the process, like the notifier that uses it.
    started_ = notify_init(app_name.c_str()) && Notifier::get();
    GInputStream* png =
        g_memory_input_stream_new_from_data(icon_png.data(), static_cast<gssize>(icon_png.size()), nullptr);
    icon_ = gdk_pixbuf_new_from_stream(png, nullptr, nullptr);
    g_object_unref(png);
}

NotificationService::~NotificationService() {
    if (icon_) g_object_unref(icon_);
}

std::expected<void, std::string> NotificationService::show(const std::string& title, const std::string& body) {
    if (!started_) return std::unexpected(std::string("the notification library could not start"));
    Notifier::get()->push({title, body, icon_ ? GDK_PIXBUF(g_object_ref(icon_)) : nullptr});
    return {};
}

}  // namespace quilby
