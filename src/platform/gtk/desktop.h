// The application handle over GTK 3 and WebKitGTK: web-view windows by label, the page scheme,
// the IPC bridge, events to pages, and the platform services.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/gtk/folder_picker.h"
#include "platform/gtk/hotkeys.h"
#include "platform/gtk/notifications.h"
#include "platform/gtk/pages.h"
#include "platform/gtk/tray.h"
#include "platform/linux/autostart.h"
#include "platform/linux/xdg_open.h"

namespace quilby {

class Desktop final : public AppHandle {
public:
    struct Options {
        const pages::Table* pages = nullptr;  // nullptr: the embedded pages
        CommandHandler dispatch;              // the program's own commands
        // A window's close request; true refuses the close. Without it the window is destroyed.
        std::function<bool(AppHandle& app, std::string_view label)> on_close_requested;
        // A registered global hotkey went down (pressed) or up; on the event loop.
        std::function<void(AppHandle& app, const Shortcut& shortcut, bool pressed)> on_hotkey;
        GtkApplication* application = nullptr;  // windows join it when given
        std::function<void(int code)> on_exit;
    };

    // On the event-loop thread, after GTK is initialised. Switches on the platform services:
    // the log-in autostart entry, notifications, the folder picker and global hotkeys.
    explicit Desktop(Options options);
    ~Desktop() override;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Builds a window without showing it; show_pending then shows it unless a request hid it
    // in between. Event-loop thread only.
    std::expected<void, std::string> create_hidden_window(const WindowSetup& setup);
    void show_pending(std::string_view label);

    // --- AppHandle ---
    bool window_exists(std::string_view label) override;
    bool window_visible(std::string_view label) override;
    std::expected<void, std::string> window_show(std::string_view label) override;
    std::expected<void, std::string> window_unminimize(std::string_view label) override;
    std::expected<void, std::string> window_focus(std::string_view label) override;
    std::expected<void, std::string> window_hide(std::string_view label) override;
    std::expected<void, std::string> window_minimize(std::string_view label) override;
    std::expected<void, std::string> create_window(const WindowSetup& setup) override;
    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;
    std::expected<bool, std::string> autostart_is_enabled() override;
    std::expected<void, std::string> autostart_enable() override;
    std::expected<void, std::string> autostart_disable() override;
    std::expected<void, HotkeyRefusal> hotkey_register(const Shortcut& shortcut) override;
    std::expected<void, std::string> hotkey_unregister(const Shortcut& shortcut) override;
    bool hotkey_is_registered(const Shortcut& shortcut) override;
    void pick_folder(const std::string& title, FolderChosen chosen) override;
    std::expected<void, std::string> tray_create(TraySetup setup) override;
    bool tray_shown() override;
    void exit(int code) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    void open_url_no_wait(const std::string& url) override;

    // The GTK objects of a window, or nullptr. Event-loop thread only.
    GtkWindow* gtk_window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;

    struct Window;
    // For the window's own signal handlers.
    bool close_requested(Window& window);
    void set_visible(Window& window, bool visible);
    void forget(Window& window);

private:
    Window* find(std::string_view label) const;
    std::expected<Window*, std::string> build(const WindowSetup& setup);
    // Runs f with the window on the event loop; fails at once when there is no such window.
    std::expected<void, std::string> with_window(std::string_view label, std::function<void(Window&)> f);

    static void serve_page(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer window);

    Options options_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    WebKitUserScript* page_script_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // event loop only

    std::expected<AutostartEntry, std::string> autostart_ = std::unexpected(std::string());
    std::unique_ptr<NotificationService> notifications_;
    FolderPicker folder_picker_;
    std::unique_ptr<HotkeyService> hotkeys_;
    std::unique_ptr<TrayIcon> tray_;  // event loop only
    std::atomic<bool> tray_shown_ = false;
    XdgOpener browser_;

    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;   // the windows that exist, for any thread
    std::set<std::string, std::less<>> visible_;  // those that are shown
};

}  // namespace quilby
