#include "platform/gtk/hotkeys.h"

#include <keybinder.h>

#include <map>
#include <mutex>

#include "platform/gtk/event_loop.h"
#include "shell/hotkey_rules.h"

namespace quilby {

struct HotkeyService::Impl {
    Handler handler;
    std::mutex mutex;                            // guards bound
    std::map<std::string, Shortcut> bound;       // accelerator text -> shortcut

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

std::expected<std::string, std::string> accelerator_of(const Shortcut& shortcut) {
    std::string accel = keybinder_accelerator(shortcut);
    if (accel.empty()) return std::unexpected("the key " + shortcut.code + " cannot be a global hotkey");
    return accel;
}

}  // namespace

HotkeyService::HotkeyService(Handler handler) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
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

std::expected<void, std::string> HotkeyService::register_shortcut(const Shortcut& shortcut) {
    auto accel = accelerator_of(shortcut);
    if (!accel) return std::unexpected(accel.error());
    auto impl = impl_;
    try {
        return event_loop::call([impl, accel = *accel, shortcut]() -> std::expected<void, std::string> {
            {
                std::lock_guard lock(impl->mutex);
                if (impl->bound.contains(accel)) return {};
                // Entered before the grab so that a press arriving right after it is known.
                impl->bound.emplace(accel, shortcut);
            }
            if (keybinder_bind(accel.c_str(), &Impl::on_key, impl.get())) return {};
            std::lock_guard lock(impl->mutex);
            impl->bound.erase(accel);
            return std::unexpected("the keys " + accel + " could not be grabbed; another program may hold them");
        });
    } catch (const std::future_error&) {
        return std::unexpected(std::string("the event loop is not running"));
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
