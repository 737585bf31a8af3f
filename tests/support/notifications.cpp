/*
 * Provides three session-bus helpers for notification tests: a launched notification daemon, a
 * monitor that records every Notify call on the bus, and an in-process server that owns the
 * notifications name and withholds its replies. The watcher's filter runs on GDBus's worker thread
 * and the held server's calls run on its own context thread, so each keeps what it saw under a
 * mutex and signals a condition variable that its wait_for() waits on. The held server answers
 * Notify only after release() or in its destructor, both of which run answer_held() on its thread
 * through run_on().
 */
#include "support/notifications.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "support/session_bus.h"

namespace quilby::test {

namespace {

// A failed call counts as not owned.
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
    // Spawned without reaping, so waitpid can tell whether it exited early and the destructor can
    // reap it.
    gchar* argv[] = {const_cast<gchar*>("/usr/lib/notification-daemon/notification-daemon"), nullptr};
    GPid pid = 0;
    // On a spawn failure pid_ is never set, so the destructor signals nothing.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr)) return;
    pid_ = pid;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // Polls up to 2000 times at 10 ms, about 20 seconds, until the name is owned; a daemon that
    // exits first is reaped here and pid_ reset so the destructor never signals a reused pid.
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
    // Only a daemon not yet reaped is signalled and then waited for, so no zombie is left.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

NotificationWatcher::NotificationWatcher() {
    // A connection of its own, since BecomeMonitor makes it a monitor for the rest of its life.
    GDBusConnection* connection = new_session_connection();
    if (!connection) return;
    // Installed before BecomeMonitor so no matching message can arrive before the filter is in
    // place.
    g_dbus_connection_add_filter(connection, &NotificationWatcher::filter, this, nullptr);
    // Match rule for BecomeMonitor: only Notify calls on the notifications interface; the trailing
    // null ends the string array.
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // If the bus refuses monitoring, connection_ is never set and the watcher records nothing.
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
    // Outgoing messages and anything other than method calls pass through untouched.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    GVariant* body = g_dbus_message_get_body(message);
    if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0 && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
        guint32 replaces = 0;
        // Null outputs skip the actions, hints and timeout.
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
    // Every incoming method call is dropped here, whether it was a Notify or not.
    return nullptr;
}

std::vector<NotificationWatcher::Seen> NotificationWatcher::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

namespace {

// Introspection data for the held server: the four methods a notifications client may call, with
// Notify returning an id.
const char* const kServerInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Runs f on the context's thread and waits until it ran.
void run_on(GMainContext* context, const std::function<void()>& f) {
    // Lives on the caller's stack, which works only because the caller blocks until done is set.
    struct Call {
        const std::function<void()>* f;
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    } call{&f, {}, {}, false};
    // Runs the callback directly when the caller already owns the context; otherwise it is queued
    // for the context's thread.
    g_main_context_invoke(
        context,
        +[](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (*c->f)();
            // done is set under the mutex so the waiter cannot miss the notify.
            std::lock_guard lock(c->mutex);
            c->done = true;
            c->done_cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.done_cv.wait(lock, [&] { return call.done; });
}

}  // namespace

HeldNotificationServer::HeldNotificationServer() {
    // Created before the thread, so the destructor's run_on always has a context and loop to
    // reach.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex started_mutex;
    std::condition_variable started_cv;
    bool started = false;
    // Captures the constructor's locals by reference; this is sound because the constructor waits
    // for started, and the thread touches those locals only before setting it.
    thread_ = std::thread([&] {
        // Being the thread default when the object is registered makes its method calls dispatch
        // on this thread.
        g_main_context_push_thread_default(context_);
        connection_ = new_session_connection();
        if (connection_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServerInterface, nullptr);
            // Static, so the vtable outlives the registration that points at it.
            static const GDBusInterfaceVTable vtable = {&HeldNotificationServer::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // 4: do not queue behind another owner.
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            // Without a reply, or with any other result, running_ is not set true, yet the loop
            // still runs so the destructor can stop it.
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                running_ = result == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard lock(started_mutex);
            started = true;
        }
        started_cv.notify_all();
        // Runs until the destructor quits it; the connection is then closed on this same thread.
        g_main_loop_run(loop_);
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(started_mutex);
    started_cv.wait(lock, [&] { return started; });
}

HeldNotificationServer::~HeldNotificationServer() {
    // Held calls are answered before the loop quits, so no client is left waiting for a reply.
    run_on(context_, [this] {
        answer_held();
        g_main_loop_quit(loop_);
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void HeldNotificationServer::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                     GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
    auto* self = static_cast<HeldNotificationServer*>(data);
    // These three methods answer at once; since only four are registered, anything else is Notify.
    if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "held", "quilby tests", "1", "1.2"));
        return;
    }
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    Notice notice;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariant* hints = nullptr;
    // The borrowed strings are assigned to Notice right away, while parameters is still alive.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints,
                  nullptr);
    notice.app_name = app;
    notice.app_icon = icon;
    notice.summary = summary;
    notice.body = body;
    // Read only when image-data is present with exactly this type; otherwise the image fields keep
    // their Notice defaults.
    if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
        gboolean alpha = FALSE;
        GVariant* pixels = nullptr;
        g_variant_get(image, "(iiibii@ay)", &notice.width, &notice.height, &notice.rowstride, &alpha, &notice.bits,
                      &notice.channels, &pixels);
        notice.alpha = alpha;
        gsize size = 0;
        // Element size 1 reads the pixels as a flat array of size bytes.
        const void* bytes = g_variant_get_fixed_array(pixels, &size, 1);
        notice.pixels.assign(static_cast<const char*>(bytes), size);
        g_variant_unref(pixels);
        g_variant_unref(image);
    }
    g_variant_unref(hints);
    bool answer_now;
    {
        std::lock_guard lock(self->mutex_);
        self->seen_.push_back(std::move(notice));
        // released_ is read under the lock; held_ needs no lock because only the server thread
        // touches it, here and in answer_held.
        answer_now = self->released_;
    }
    self->changed_.notify_all();
    // Left unanswered, so the caller keeps waiting until answer_held returns an id.
    self->held_.push_back(invocation);
    if (answer_now) self->answer_held();
}

void HeldNotificationServer::answer_held() {
    // Ids count up from 1 across all answers, in the order calls were held; answered_ changes
    // under the lock because answered() reads it from other threads.
    for (GDBusMethodInvocation* invocation : held_) {
        std::size_t id;
        {
            std::lock_guard lock(mutex_);
            id = ++answered_;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(id)));
    }
    held_.clear();
    // Wakes waiters even when nothing was held, as after a release() with no pending calls.
    changed_.notify_all();
}

void HeldNotificationServer::release() {
    // After this, each later Notify is answered as soon as on_call records it.
    run_on(context_, [this] {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        answer_held();
    });
}

std::vector<HeldNotificationServer::Notice> HeldNotificationServer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::size_t HeldNotificationServer::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

bool HeldNotificationServer::wait_for(const std::function<bool(const std::vector<Notice>&)>& pred,
                                      std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // pred runs with mutex_ held, so it must not call seen() or answered(), which lock the same
    // mutex.
    return changed_.wait_for(lock, limit, [&] { return pred(seen_); });
}

bool NotificationWatcher::wait_for(const std::function<bool(const std::vector<Seen>&)>& pred,
                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // pred runs with mutex_ held, so it must not call seen().
    return changed_.wait_for(lock, limit, [&] { return pred(seen_); });
}

}  // namespace quilby::test
