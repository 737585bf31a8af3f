// A stand-in for a desktop panel: owns org.kde.StatusNotifierWatcher on the session bus, takes
// the tray items that register with it, and reads and clicks their menus over
// com.canonical.dbusmenu the way a panel does.
//
// It works on the default GLib main context and pumps it while it waits, so the item may live
// in the test process itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace quilby::test {

class StatusNotifierHost {
public:
    struct MenuItem {
        int id = 0;
        std::string type;  // "" for a normal item, "separator"
        std::string label;
        bool visible = true;
        bool enabled = true;
        int children = 0;
    };

    // host_registered: whether a host shows the items (IsStatusNotifierHostRegistered); a
    // watcher without one takes items all the same.
    explicit StatusNotifierHost(bool host_registered = true);
    ~StatusNotifierHost();
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

    // True when the watcher name is ours.
    bool ready() const { return registration_ != 0; }
    // Called on the main context for each item that registers: its bus name and object path.
    std::function<void(const std::string& bus, const std::string& path)> on_item;

    // Waits for the first item to register; true when one did.
    bool wait_for_item();
    // "bus-name" and "/object/path" of the first registered item.
    std::string item_bus() const;
    std::string item_path() const;

    // A text, or object path, property of the item (org.kde.StatusNotifierItem).
    std::optional<std::string> item_property(const std::string& name);
    // Any property of the item, as the item answered it (unref it); nullptr when it did not.
    GVariant* item_property_value(const std::string& name);
    // Calls a method of the item (Activate, SecondaryActivate, Scroll, ...), as a panel does on
    // a click; true when the item answered without an error.
    bool item_call(const char* method, GVariant* parameters);
    // The menu's top-level entries, in order (GetLayout).
    std::vector<MenuItem> menu();
    // Sends the "clicked" event for a menu entry; true when the item took it.
    bool click(int id);
    // A host comes (StatusNotifierHostRegistered) or goes (PropertiesChanged of
    // IsStatusNotifierHostRegistered), as watchers tell it.
    void set_host_registered(bool registered);

private:
    GVariant* call(const std::string& bus, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, const char* reply_type);
    static void on_method(GDBusConnection*, const char* sender, const char* path, const char* interface,
                          const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, void* data);

    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    bool host_registered_ = true;
    std::vector<std::pair<std::string, std::string>> items_;  // bus name, object path
};

}  // namespace quilby::test
