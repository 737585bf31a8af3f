// The real notification server on the session bus, and a watcher of what clients ask it to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;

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

}  // namespace quilby::test
