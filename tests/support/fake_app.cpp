#include "support/fake_app.h"

namespace quilby::test {

FakeApp::FakeApp() = default;

// The lock is released before notify_all, so a woken waiter can take mutex_ at once; wait_for
// re-tests its predicate over calls_, so it sees every call recorded up to then.
void FakeApp::record(Call call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    changed_.notify_all();
}

// A Shortcut with modifiers 4 and code "K" becomes "4:K", the same text form used by
// taken_by_others, unusable_here and registered_.
std::string FakeApp::shortcut_text(const Shortcut& s) { return std::to_string(s.modifiers) + ":" + s.code; }

bool FakeApp::window_exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows.contains(std::string(label));
}

bool FakeApp::window_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    // A label in visible but missing from windows still answers false.
    return windows.contains(std::string(label)) && visible.contains(std::string(label));
}

// Existence is read before the call is recorded, so a call on a missing window is still logged and
// then fails with "no window <label>". The shown argument true adds the label to visible, false
// removes it, and nullopt leaves visible as it was. The lock is taken only after record returns.
#define QUILBY_WINDOW_CALL(name, word, shown)                                                \
    std::expected<void, std::string> FakeApp::name(std::string_view label) {                 \
        const bool exists = window_exists(label);                                            \
        record({word, std::string(label), ""});                                              \
        if (!exists) return std::unexpected(std::string("no window ") + std::string(label)); \
        std::optional<bool> now = shown;                                                     \
        std::lock_guard lock(mutex_);                                                        \
        if (now == true) visible.insert(std::string(label));                                 \
        if (now == false) visible.erase(std::string(label));                                 \
        return {};                                                                           \
    }
QUILBY_WINDOW_CALL(window_show, "show", true)
QUILBY_WINDOW_CALL(window_unminimize, "unminimize", std::nullopt)
QUILBY_WINDOW_CALL(window_focus, "focus", std::nullopt)
QUILBY_WINDOW_CALL(window_hide, "hide", false)
QUILBY_WINDOW_CALL(window_minimize, "minimize", std::nullopt)
#undef QUILBY_WINDOW_CALL

std::expected<void, std::string> FakeApp::create_window(const WindowSetup& setup) {
    {
        // A created window exists and is visible at once, and its page goes into the log as the
        // call's second text.
        std::lock_guard lock(mutex_);
        windows.insert(setup.label);
        visible.insert(setup.label);
        last_created = setup;
    }
    record({"create", setup.label, setup.page});
    return {};
}

std::expected<void, std::string> FakeApp::emit(std::string_view event, std::string payload_json) {
    record({"emit", std::string(event), std::move(payload_json)});
    return {};
}

std::expected<void, std::string> FakeApp::notify(const std::string& title, const std::string& body) {
    record({"notify", title, body});
    return {};
}

std::expected<bool, std::string> FakeApp::autostart_is_enabled() {
    std::lock_guard lock(mutex_);
    // Setting autostart to nullopt makes the question fail instead of answering.
    if (!autostart) return std::unexpected(std::string("autostart question failed"));
    return *autostart;
}

std::expected<void, std::string> FakeApp::autostart_enable() {
    {
        std::lock_guard lock(mutex_);
        autostart = true;
    }
    record({"autostart", "on", ""});
    return {};
}

std::expected<void, std::string> FakeApp::autostart_disable() {
    {
        std::lock_guard lock(mutex_);
        autostart = false;
    }
    record({"autostart", "off", ""});
    return {};
}

std::expected<void, HotkeyRefusal> FakeApp::hotkey_register(const Shortcut& shortcut) {
    const std::string text = shortcut_text(shortcut);
    std::optional<HotkeyRefusal> refusal;
    {
        std::lock_guard lock(mutex_);
        // Unusable is checked first, so a text in both unusable_here and taken_by_others is
        // refused as Unusable. A text this fake already holds is refused as Taken, so a second
        // register of the same shortcut fails.
        if (unusable_here.contains(text)) {
            refusal = HotkeyRefusal::Unusable;
        } else if (taken_by_others.contains(text) || registered_.contains(text)) {
            refusal = HotkeyRefusal::Taken;
        } else {
            registered_.insert(text);
        }
    }
    // The log gets "failed" or "ok" as its second text whichever refusal applied.
    record({"register", text, refusal ? "failed" : "ok"});
    if (refusal) return std::unexpected(*refusal);
    return {};
}

std::expected<void, std::string> FakeApp::hotkey_unregister(const Shortcut& shortcut) {
    const std::string text = shortcut_text(shortcut);
    bool ok;
    {
        std::lock_guard lock(mutex_);
        // erase returns how many were removed, so unregistering a shortcut that was never
        // registered logs "failed" and returns an error.
        ok = registered_.erase(text) > 0;
    }
    record({"unregister", text, ok ? "ok" : "failed"});
    if (!ok) return std::unexpected(std::string("not registered"));
    return {};
}

bool FakeApp::hotkey_is_registered(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    return registered_.contains(shortcut_text(shortcut));
}

void FakeApp::pick_folder(const std::string& title, FolderChosen chosen) {
    record({"pick_folder", title, ""});
    std::optional<std::string> folder;
    {
        std::lock_guard lock(mutex_);
        // With hold_picks set, the callback is kept and nothing answers until answer_picks.
        if (hold_picks) {
            open_picks_.push_back(std::move(chosen));
            return;
        }
        folder = picked_folder;
    }
    // The callback runs after the lock is released, so it may call back into this object without
    // deadlocking on mutex_.
    chosen(std::move(folder));
}

void FakeApp::answer_picks() {
    std::vector<FolderChosen> closing;
    std::optional<std::string> folder;
    {
        std::lock_guard lock(mutex_);
        // The swap empties open_picks_ under the lock. Every held callback gets the same folder,
        // and a pick opened from inside a callback waits for the next answer_picks.
        closing.swap(open_picks_);
        folder = picked_folder;
    }
    for (FolderChosen& chosen : closing) chosen(folder);
}

std::expected<void, std::string> FakeApp::tray_create(TraySetup setup) {
    {
        std::lock_guard lock(mutex_);
        tray = std::move(setup);
    }
    record({"tray", "", ""});
    return {};
}

bool FakeApp::tray_shown() {
    std::lock_guard lock(mutex_);
    return tray_icon_shown;
}

void FakeApp::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }
    record({"exit", std::to_string(code), ""});
}

std::expected<void, std::string> FakeApp::open_url(const std::string& url) {
    // The call is logged before the failure check, so a failing open still shows in opened_urls.
    record({"open", url, "waits"});
    std::lock_guard lock(mutex_);
    if (open_url_fails) return std::unexpected(std::string("no browser"));
    return {};
}

void FakeApp::open_url_no_wait(const std::string& url) { record({"open", url, "no wait"}); }

std::vector<FakeApp::Call> FakeApp::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeApp::Call> FakeApp::calls_of(const std::string& what) const {
    std::vector<Call> out;
    // Filters a copy from calls(), so no lock is held during the loop.
    for (const Call& c : calls()) {
        if (c.what == what) out.push_back(c);
    }
    return out;
}

std::vector<std::string> FakeApp::opened_urls() const {
    std::vector<std::string> out;
    for (const Call& c : calls_of("open")) out.push_back(c.a);
    return out;
}

std::vector<std::string> FakeApp::status_events() const {
    std::vector<std::string> out;
    for (const Call& c : calls_of("emit")) {
        if (c.a == "status") out.push_back(c.b);
    }
    return out;
}

std::set<std::string> FakeApp::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

std::optional<int> FakeApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

// Only the log is emptied; registered_, exit_code_ and the settings fields keep their values.
void FakeApp::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

bool FakeApp::wait_for(const std::function<bool(const std::vector<Call>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must not call locking methods of this object. If
    // it already holds, this returns true at once; if it still fails when the timeout ends, this
    // returns false.
    return changed_.wait_for(lock, timeout, [&] { return pred(calls_); });
}

}  // namespace quilby::test
