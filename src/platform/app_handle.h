// What the program's own code needs of the desktop platform. The GTK implementation lives in
// platform/gtk; tests use a recording fake. Every method may be called from any thread:
// window and page work is queued onto the event loop and never makes the caller wait.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shortcut.h"

namespace quilby {

class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    // Opens an address in the default browser and tells whether that worked. Getting the
    // answer may take a few seconds: not for the event loop.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // Opens an address for a caller that has no use for the answer; returns at once.
    virtual void open_url_no_wait(const std::string& url) = 0;
};

struct WindowSetup {
    std::string label;
    std::string page;  // "index.html", "search.html"
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool centered = false;
    bool focused = true;
};

// One entry of the tray menu; a separator has empty id and label.
struct TrayMenuItem {
    std::string id;
    std::string label;
    bool separator = false;
};

struct TraySetup {
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // Both run on the event loop.
    std::function<void(const std::string& id)> on_menu;
    std::function<void()> on_left_click;  // a left-button release on the icon, where the host reports it
    // Each time no tray has shown the icon for a grace period in a row, from start-up or from
    // when the last tray stopped showing it (a panel may start a little after the program at
    // log-in, or start again after it ended).
    std::function<void()> on_no_tray;
};

class AppHandle : public BrowserOpener {
public:
    // Windows by label. Requests on a window that does not exist fail.
    virtual bool window_exists(std::string_view label) = 0;
    // Whether the window exists and is shown; a minimised window is shown.
    virtual bool window_visible(std::string_view label) = 0;
    virtual std::expected<void, std::string> window_show(std::string_view label) = 0;
    virtual std::expected<void, std::string> window_unminimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> window_focus(std::string_view label) = 0;
    virtual std::expected<void, std::string> window_hide(std::string_view label) = 0;
    virtual std::expected<void, std::string> window_minimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> create_window(const WindowSetup& setup) = 0;

    // Sends an event to every page that listens for it; payload is a JSON text.
    virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

    virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;

    // The log-in entry that starts the program with --hidden.
    virtual std::expected<bool, std::string> autostart_is_enabled() = 0;
    virtual std::expected<void, std::string> autostart_enable() = 0;
    virtual std::expected<void, std::string> autostart_disable() = 0;

    // Global hotkeys; a refused registration tells whether this computer cannot deliver the
    // combination or another program holds it.
    virtual std::expected<void, HotkeyRefusal> hotkey_register(const Shortcut& shortcut) = 0;
    virtual std::expected<void, std::string> hotkey_unregister(const Shortcut& shortcut) = 0;
    virtual bool hotkey_is_registered(const Shortcut& shortcut) = 0;

    // Folder-picker dialog. Returns at once; chosen runs on the event loop when the dialog
    // closes, with nullopt when the user cancelled.
    using FolderChosen = std::function<void(std::optional<std::string> folder)>;
    virtual void pick_folder(const std::string& title, FolderChosen chosen) = 0;

    // The tray icon with its menu (built once, at setup).
    virtual std::expected<void, std::string> tray_create(TraySetup setup) = 0;
    // Whether a tray shows the icon now. Desktops without one (stock GNOME) show no tray icons.
    virtual bool tray_shown() = 0;

    // Ends the process's event loop and the process with this exit code.
    virtual void exit(int code) = 0;
};

// The answer to one IPC call from a page; exactly one of the two is called, from any thread.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(std::string json) = 0;  // the command's JSON result
    virtual void reject(std::string text) = 0;   // the rejection text shown by the page
};

struct Invocation {
    std::string command;
    std::string args_json;     // the JSON object of arguments as the page sent it
    std::string window_label;  // "main", "search", ...
};

// The program's IPC handler, called on the event loop for every program command.
using CommandHandler = std::function<void(AppHandle& app, Invocation call, std::shared_ptr<Reply> reply)>;

}  // namespace quilby
