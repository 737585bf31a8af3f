#include "support/status_notifier_host.h"

#include <gio/gio.h>

#include "support/main_loop.h"
#include "support/session_bus.h"

namespace quilby::test {
namespace {

// The constructor exports interfaces[0], so this interface must stay the first in the node.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

void StatusNotifierHost::on_method(GDBusConnection* connection, const char* sender, const char*, const char*,
                                   const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                   void* data) {
    // data is the this pointer given when the object was registered.
    auto* self = static_cast<StatusNotifierHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from parameters, so it is not freed here.
        g_variant_get(parameters, "(&s)", &service);
        // Items register either their object path (the sender is the bus name) or a bus name.
        if (service[0] == '/') {
            // For example, sender ":1.42" with service "/org/x/Item" gives the pair (":1.42",
            // "/org/x/Item").
            self->items_.emplace_back(sender, service);
        } else {
            // For example, service "org.x.Item" gives the pair ("org.x.Item",
            // "/StatusNotifierItem").
            self->items_.emplace_back(service, "/StatusNotifierItem");
        }
        const auto& [bus, object] = self->items_.back();
        if (self->on_item) self->on_item(bus, object);
        // The signal argument joins name and path with no separator, e.g. ":1.42/org/x/Item".
        const std::string whole = bus + object;
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", whole.c_str()), nullptr);
    }
    // Every method, RegisterStatusNotifierHost included, gets an empty reply; only item
    // registrations are recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

StatusNotifierHost::StatusNotifierHost(bool host_registered) : host_registered_(host_registered) {
    connection_ = new_session_connection();
    if (!connection_) return;

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The table is static and shared by every instance; the per-instance state comes from data.
    // The property setter is null, so every property is read-only.
    static const GDBusInterfaceVTable vtable = {&StatusNotifierHost::on_method,
                                                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                    const gchar* property, GError**, gpointer data) -> GVariant* {
                                                    auto* self = static_cast<StatusNotifierHost*>(data);
                                                    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
                                                        return g_variant_new_boolean(self->host_registered_);
                                                    if (g_strcmp0(property, "ProtocolVersion") == 0)
                                                        return g_variant_new_int32(0);
                                                    // Any other property name falls through to
                                                    // RegisteredStatusNotifierItems: each item as bus
                                                    // plus path, in the order the items registered.
                                                    GVariantBuilder list;
                                                    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
                                                    for (const auto& [bus, path] : self->items_)
                                                        g_variant_builder_add(&list, "s", (bus + path).c_str());
                                                    return g_variant_builder_end(&list);
                                                },
                                                nullptr,
                                                {}};
    // The object is exported before the name is requested, so calls that arrive as soon as the
    // name is owned find it.
    const unsigned id = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // An id of 0 leaves registration_ at 0, so ready() is false.
    if (id == 0) return;

    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // result stays 0 when the call failed, which is treated like any result other than primary
    // owner.
    guint result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1 /* primary owner */) {
        // The object is unexported, so a watcher that lost the name serves nothing and ready()
        // stays false.
        g_dbus_connection_unregister_object(connection_, id);
        return;
    }
    registration_ = id;
}

StatusNotifierHost::~StatusNotifierHost() {
    if (!connection_) return;
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    // Closing this private connection also gives up the well-known name it owned.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

bool StatusNotifierHost::wait_for_item() {
    // Items are only added while on_method is dispatched, which happens during this pump of the
    // default context.
    return pump_until([this] { return !items_.empty(); });
}

// Both accessors look only at the first item and give "" when there is none, which makes any later
// call fail.
std::string StatusNotifierHost::item_bus() const { return items_.empty() ? "" : items_.front().first; }
std::string StatusNotifierHost::item_path() const { return items_.empty() ? "" : items_.front().second; }

GVariant* StatusNotifierHost::call(const std::string& bus, const std::string& path, const char* interface,
                                   const char* method, GVariant* parameters, const char* reply_type) {
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
    } pending;
    // Asynchronous, with the loop served meanwhile: the item may be answering from this thread.
    g_dbus_connection_call(
        connection_, bus.c_str(), path.c_str(), interface, method, parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // The reply, or nullptr on an error, passes to the caller of call(), who must unref
            // it.
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            p->done = true;
        },
        &pending);
    pump_until([&] { return pending.done; }, std::chrono::seconds(60));
    return pending.reply;
}

GVariant* StatusNotifierHost::item_property_value(const std::string& name) {
    GVariant* reply = call(item_bus(), item_path(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Properties.Get wraps the value in (v); the inner value is taken out, and the caller owns it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

bool StatusNotifierHost::item_call(const char* method, GVariant* parameters) {
    // Reply type "()" makes any reply that carries values count as an error, so the result is
    // false.
    GVariant* reply = call(item_bus(), item_path(), "org.kde.StatusNotifierItem", method, parameters, "()");
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::optional<std::string> StatusNotifierHost::item_property(const std::string& name) {
    GVariant* value = item_property_value(name);
    if (!value) return std::nullopt;
    std::optional<std::string> out;
    // A value of any other type gives nullopt even though the item answered.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    return out;
}

std::vector<StatusNotifierHost::MenuItem> StatusNotifierHost::menu() {
    std::vector<MenuItem> out;
    auto menu_path = item_property("Menu");
    if (!menu_path) return out;
    const gchar* no_properties[] = {nullptr};
    // Asks for the layout from the root (id 0) at full depth (-1) with no property filter. The
    // reply is a revision followed by the root as (id, properties, children).
    GVariant* reply = call(item_bus(), *menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
    if (!reply) return out;
    GVariant* children = nullptr;
    // The nullptrs skip the revision, the root id and the root properties. Each child is a variant
    // wrapping (ia{sv}av).
    g_variant_get(reply, "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* boxed = nullptr;
    while (g_variant_iter_next(&iter, "v", &boxed)) {
        MenuItem item;
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(boxed, "(i@a{sv}@av)", &item.id, &props, &grandchildren);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "type", "&s", &text)) item.type = text;
        if (g_variant_lookup(props, "label", "&s", &text)) item.label = text;
        // Keys that are missing keep the MenuItem defaults, because g_variant_lookup writes flag
        // or text only when the key is found.
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "visible", "b", &flag)) item.visible = flag;
        if (g_variant_lookup(props, "enabled", "b", &flag)) item.enabled = flag;
        // Only the direct children of the entry are counted; the deeper levels that depth -1
        // returns are not read.
        item.children = static_cast<int>(g_variant_n_children(grandchildren));
        out.push_back(item);
        g_variant_unref(props);
        g_variant_unref(grandchildren);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(reply);
    return out;
}

bool StatusNotifierHost::click(int id) {
    auto menu_path = item_property("Menu");
    if (!menu_path) return false;
    GVariant* reply = call(item_bus(), *menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// host_registered_ is set first, so a Get made after either signal agrees with it. A host coming
// sends a bare StatusNotifierHostRegistered; a host going sends PropertiesChanged with the new
// false value and no invalidated names.
void StatusNotifierHost::set_host_registered(bool registered) {
    host_registered_ = registered;
    if (registered) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        return;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(FALSE));
    const gchar* none[] = {nullptr};
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}^as)", "org.kde.StatusNotifierWatcher", &changed, none), nullptr);
}

}  // namespace quilby::test
