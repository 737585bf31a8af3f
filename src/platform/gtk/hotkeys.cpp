#include "platform/gtk/hotkeys.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <charconv>
#include <map>
#include <mutex>

#include "platform/gtk/event_loop.h"

namespace quilby {

std::string keybinder_accelerator(const Shortcut& shortcut) {
    const std::string_view code = shortcut.code;
    std::string key;
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        // lower-case keysym: the grab is on the key itself, Shift comes from the modifiers
        key = static_cast<char>(code[3] - 'A' + 'a');
    } else if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        key = code[5];
    } else if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] != '0') {
        unsigned number = 0;
        const auto [end, error] = std::from_chars(code.data() + 1, code.data() + code.size(), number);
        if (error != std::errc() || end != code.data() + code.size() || number < 1 || number > 24) return {};
        key = code;
    } else {
        return {};
    }
    std::string out;
    if (shortcut.modifiers & Shortcut::Control) out += "<Control>";
    if (shortcut.modifiers & Shortcut::Alt) out += "<Alt>";
    if (shortcut.modifiers & Shortcut::Shift) out += "<Shift>";
    if (shortcut.modifiers & Shortcut::Super) out += "<Super>";
    return out + key;
}

struct HotkeyService::Impl {
    Handler handler;
    bool grabs = false;                     // the display has global key grabs (X11)
    std::mutex mutex;                       // guards bound
    std::map<std::string, Shortcut> bound;  // accelerator text -> shortcut

    // Runs on the event loop; keybinder passes the accelerator text it was bound with.
    static void on_key(const char* keystring, void* data) {
        auto* self = static_cast<Impl*>(data);
        Shortcut shortcut;
        {
            std::lock_guard lock(self->mutex);
            auto it = self->bound.find(keystring);
            if (it == self->bound.end()) return;
            shortcut = it->second;
        }
        if (self->handler) self->handler(shortcut, true);
    }
};

namespace {

// Symbols that the X server acts on itself (console switches, grab breaking, video modes, its
// debug logs, ending the server): a key press that gives one never reaches a grab.
bool kept_by_server(guint keyval) {
    if (keyval >= GDK_KEY_Switch_VT_1 && keyval <= GDK_KEY_Switch_VT_12) return true;
    switch (keyval) {
        case GDK_KEY_Ungrab:
        case GDK_KEY_ClearGrab:
        case GDK_KEY_Next_VMode:
        case GDK_KEY_Prev_VMode:
        case GDK_KEY_LogGrabInfo:
        case GDK_KEY_LogWindowTree:
        case GDK_KEY_Terminate_Server:
            return true;
        default:
            return false;
    }
}

constexpr auto kRealModifiers =
    static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_LOCK_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD2_MASK |
                                 GDK_MOD3_MASK | GDK_MOD4_MASK | GDK_MOD5_MASK);

// Whether the current keymap delivers these keys to a grab; on the event loop. keybinder grabs
// the keys of the first keyboard group that give the key symbol, with the real modifiers that
// the keymap gives Super. The key types decide what such a key gives with those modifiers held:
// the function keys, for one, give the console switches with Ctrl and Alt whatever Super says.
bool deliverable(const std::string& accel) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    guint keyval = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(accel.c_str(), &keyval, &modifiers);
    GdkModifierType state = modifiers;
    gdk_keymap_map_virtual_modifiers(keymap, &state);
    // No key of this keymap sets a modifier for Super (keybinder refuses such a grab too).
    if ((modifiers & GDK_SUPER_MASK) && state == modifiers) return false;
    state = static_cast<GdkModifierType>(state & kRealModifiers);

    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    bool delivered = false;
    if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count)) {
        for (gint i = 0; i < count && !delivered; ++i) {
            if (keys[i].group != 0) continue;
            guint given = 0;  // stays 0 when the key gives nothing: the press still reaches the grab
            gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, state, 0, &given, nullptr, nullptr, nullptr);
            delivered = !kept_by_server(given);
        }
    }
    g_free(keys);
    return delivered;
}

std::expected<std::string, std::string> accelerator_of(const Shortcut& shortcut) {
    std::string accel = keybinder_accelerator(shortcut);
    if (accel.empty()) return std::unexpected("the key " + shortcut.code + " cannot be a global hotkey");
    return accel;
}

}  // namespace

HotkeyService::HotkeyService(Handler handler) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    // Key grabs are X11's; a Wayland compositor lets no client take a key from the others.
    impl_->grabs = keybinder_supported();
    if (!impl_->grabs) return;
    // keybinder's state is global, and each init opens another X connection.
    static std::once_flag once;
    std::call_once(once, [] {
        keybinder_init();
        // Without this keybinder folds Shift into the key symbol and no Shift combination fires.
        keybinder_set_use_cooked_accelerators(FALSE);
    });
}

HotkeyService::~HotkeyService() {
    auto impl = impl_;
    try {
        event_loop::call([impl] {
            std::lock_guard lock(impl->mutex);
            for (const auto& [accel, shortcut] : impl->bound) keybinder_unbind(accel.c_str(), &Impl::on_key);
            impl->bound.clear();
        });
    } catch (const std::future_error&) {
        // The loop is gone; so is every way a key press could still reach us.
    }
}

std::expected<void, HotkeyRefusal> HotkeyService::register_shortcut(const Shortcut& shortcut) {
    const std::string accel = keybinder_accelerator(shortcut);
    if (accel.empty() || !impl_->grabs) return std::unexpected(HotkeyRefusal::Unusable);
    auto impl = impl_;
    try {
        return event_loop::call([impl, accel, shortcut]() -> std::expected<void, HotkeyRefusal> {
            {
                std::lock_guard lock(impl->mutex);
                if (impl->bound.contains(accel)) return {};
            }
            // Known before the grab is asked for, so that a refused grab means another client.
            if (!deliverable(accel)) return std::unexpected(HotkeyRefusal::Unusable);
            {
                std::lock_guard lock(impl->mutex);
                // Entered before the grab so that a press arriving right after it is known.
                impl->bound.emplace(accel, shortcut);
            }
            if (keybinder_bind(accel.c_str(), &Impl::on_key, impl.get())) return {};
            std::lock_guard lock(impl->mutex);
            impl->bound.erase(accel);
            return std::unexpected(HotkeyRefusal::Taken);
        });
    } catch (const std::future_error&) {
        // Only while the program ends: nothing can be grabbed any more.
        return std::unexpected(HotkeyRefusal::Unusable);
    }
}

std::expected<void, std::string> HotkeyService::unregister_shortcut(const Shortcut& shortcut) {
    auto accel = accelerator_of(shortcut);
    if (!accel) return std::unexpected(accel.error());
    auto impl = impl_;
    try {
        return event_loop::call([impl, accel = *accel]() -> std::expected<void, std::string> {
            {
                std::lock_guard lock(impl->mutex);
                if (impl->bound.erase(accel) == 0) return std::unexpected("the keys " + accel + " are not registered");
            }
            keybinder_unbind(accel.c_str(), &Impl::on_key);
            return {};
        });
    } catch (const std::future_error&) {
        return std::unexpected(std::string("the event loop is not running"));
    }
}

bool HotkeyService::is_registered(const Shortcut& shortcut) {
    const std::string accel = keybinder_accelerator(shortcut);
    std::lock_guard lock(impl_->mutex);
    return !accel.empty() && impl_->bound.contains(accel);
}

}  // namespace quilby
