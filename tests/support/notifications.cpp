#include "support/notifications.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace quilby::test {

namespace {

bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

NotificationDaemon::NotificationDaemon() {
    gchar* argv[] = {const_cast<gchar*>("/usr/lib/notification-daemon/notification-daemon"), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr)) return;
    pid_ = pid;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    for (int i = 0; i < 2000 && !running_; ++i) {
        running_ = name_has_owner(bus, "org.freedesktop.Notifications");
        if (!running_ && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // it ended without taking the name
            break;
        }
        if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_object_unref(bus);
}

NotificationDaemon::~NotificationDaemon() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

NotificationWatcher::NotificationWatcher() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_dbus_connection_add_filter(connection, &NotificationWatcher::filter,
                                 this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) {
        g_object_unref(connection);
        return;
    }
    g_variant_unref(reply);
    connection_ = connection;
}

NotificationWatcher::~NotificationWatcher() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

// Runs on GDBus's worker thread for every message the monitor receives.
GDBusMessage* NotificationWatcher::filter(GDBusConnection*, GDBusMessage* message, int incoming, void* data) {
    auto* self = static_cast<NotificationWatcher*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    GVariant* body = g_dbus_message_get_body(message);
    if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
        guint32 replaces = 0;
        g_variant_get(body, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &text, nullptr, nullptr,
                      nullptr);
        {
            std::lock_guard lock(self->mutex_);
            self->seen_.push_back({app, summary, text});
        }
        self->changed_.notify_all();
    }
    // A monitor must never answer: drop the call before GDBus replies that nobody handles it.
    g_object_unref(message);
    return nullptr;
}

std::vector<NotificationWatcher::Seen> NotificationWatcher::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

bool NotificationWatcher::wait_for(const std::function<bool(const std::vector<Seen>&)>& pred,
                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(seen_); });
}

}  // namespace quilby::test
