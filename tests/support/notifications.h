// The real notification server on the session bus, and a watcher of what clients ask it to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace quilby::test {

// /usr/lib/notification-daemon/notification-daemon, started on the session bus (it needs an X
// display) and stopped when the object goes away.
class NotificationDaemon {
public:
    NotificationDaemon();
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    // True once the daemon owns org.freedesktop.Notifications.
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// Sees every org.freedesktop.Notifications.Notify call on the session bus, as a bus monitor.
class NotificationWatcher {
public:
    struct Seen {
        std::string app_name;
        std::string summary;
        std::string body;
    };

    NotificationWatcher();
    ~NotificationWatcher();
    NotificationWatcher(const NotificationWatcher&) = delete;
    NotificationWatcher& operator=(const NotificationWatcher&) = delete;

    bool monitoring() const { return connection_ != nullptr; }
    std::vector<Seen> seen() const;
    // Waits until pred holds over what was seen (at most limit); true when it held.
    bool wait_for(const std::function<bool(const std::vector<Seen>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, int incoming, void* data);

    GDBusConnection* connection_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// A notification server of the test's own on the session bus: it records every Notify call,
// with the picture it carries, and answers none of them until release(), like a server that
// is slow to answer.
class HeldNotificationServer {
public:
    struct Notice {
        std::string app_name;
        std::string app_icon;
        std::string summary;
        std::string body;
        // The "image-data" hint; width 0 when there was none.
        int width = 0;
        int height = 0;
        int rowstride = 0;
        bool alpha = false;
        int bits = 0;
        int channels = 0;
        std::string pixels;
    };

    HeldNotificationServer();
    // Answers what it still holds and leaves the bus.
    ~HeldNotificationServer();
    HeldNotificationServer(const HeldNotificationServer&) = delete;
    HeldNotificationServer& operator=(const HeldNotificationServer&) = delete;

    // True once it owns org.freedesktop.Notifications.
    bool running() const { return running_; }
    std::vector<Notice> seen() const;
    std::size_t answered() const;
    // Waits until pred holds over what was seen (at most limit); true when it held.
    bool wait_for(const std::function<bool(const std::vector<Notice>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Answers every call held so far, and every later one at once.
    void release();

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, void* self);
    void answer_held();  // on the server's thread

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    bool running_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> seen_;
    std::vector<GDBusMethodInvocation*> held_;  // server's thread only
    bool released_ = false;
    std::size_t answered_ = 0;
};

}  // namespace quilby::test
