// Global hotkeys through X11 key grabs (keybinder); a Wayland display has none.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/shortcut.h"

namespace quilby {

// The accelerator text of gtk_accelerator_parse and keybinder, e.g. "<Control><Alt><Shift>f".
// Empty for a key code outside KeyA-KeyZ, Digit0-Digit9 and F1-F24.
std::string keybinder_accelerator(const Shortcut& shortcut);

class HotkeyService {
public:
    // Called on the event loop for each key-down of a registered shortcut (pressed is always
    // true: X11 grabs give no key-up here).
    using Handler = std::function<void(const Shortcut& shortcut, bool pressed)>;

    // Construct on the event-loop thread (event_loop::bind_to_this_thread), after gtk_init.
    explicit HotkeyService(Handler handler);
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    // May be called from any thread; the grab itself is made on the event loop. Refused as
    // unusable when the current keymap cannot deliver the keys (no key gives the symbol, the
    // keys give a symbol that the X server acts on itself, or no key sets a modifier for Super)
    // and on a display without key grabs (Wayland); as taken when another client holds the grab.
    std::expected<void, HotkeyRefusal> register_shortcut(const Shortcut& shortcut);
    std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut);
    bool is_registered(const Shortcut& shortcut);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilby
