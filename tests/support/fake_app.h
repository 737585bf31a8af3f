// A recording application handle for tests: remembers every call, in order, and answers from
// settings the test controls. Thread-safe, since the code under test calls it from its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace quilby::test {

class FakeApp : public AppHandle {
public:
    struct Call {
        std::string what;  // "show main", "emit status", "notify", "open", "register", ...
        // For "open": the address, and "waits" or "no wait" for the browser's answer.
        std::string a;
        std::string b;
    };

    FakeApp();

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

    // --- what the test sets ---
    std::set<std::string> windows{"main"};  // labels that exist
    std::set<std::string> visible{"main"};  // those shown (show and create add, hide removes)
    std::optional<bool> autostart = false;  // nullopt: the question fails
    std::set<std::string> taken_by_others;  // shortcut texts another program holds ("mods:code")
    std::set<std::string> unusable_here;    // shortcut texts this computer cannot deliver
    bool open_url_fails = false;
    std::optional<std::string> picked_folder;  // answer of pick_folder, given at once
    bool hold_picks = false;                   // dialogs stay open until answer_picks()
    std::optional<WindowSetup> last_created;
    std::optional<TraySetup> tray;  // what tray_create was given
    bool tray_icon_shown = true;    // what tray_shown answers

    // --- what the code did ---
    std::vector<Call> calls() const;
    std::vector<Call> calls_of(const std::string& what) const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::string> status_events() const;  // payloads of "status" events
    std::set<std::string> registered() const;        // shortcut texts registered now
    std::optional<int> exit_code() const;
    void clear();
    // Closes the dialogs held open, each answered with picked_folder.
    void answer_picks();
    // Waits until pred() holds over the calls, at most timeout. True when it held.
    bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

    static std::string shortcut_text(const Shortcut& s);

private:
    void record(Call call);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::set<std::string> registered_;
    std::optional<int> exit_code_;
    std::vector<FolderChosen> open_picks_;
};

}  // namespace quilby::test
