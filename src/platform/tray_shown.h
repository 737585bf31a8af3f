// Whether a tray shows the program's icon, from what the session bus and the X11 tray tell.
// A watcher on the bus shows the item only when it took the item and a host of its own draws
// items; an X11 tray shows the status icon while it holds it. Answers that arrive after their
// watcher went away are of no account.
#pragma once

#include <optional>

namespace quilby {

class TrayShown {
public:
    // The item's own name on the session bus: owned, or lost to another owner.
    void name_owned(bool owned);
    // A watcher came (a panel started, or started again) or went.
    void watcher_appeared();
    void watcher_vanished();
    // The watcher's answer to the item's registration, and whether a host draws its items.
    void item_registered(bool taken);
    void host_registered(bool registered);
    // An X11 tray holds the status icon, on the screen.
    void status_icon_held(bool held);

    bool watcher_present() const { return watcher_present_; }
    // The item may register with the watcher now.
    bool can_register() const { return name_owned_ && watcher_present_; }
    bool item_shown() const { return watcher_present_ && item_taken_ && host_registered_; }
    bool shown() const { return item_shown() || status_icon_held_; }

    // What is new for those who follow it: the value of shown() when it differs from the last
    // one taken (which starts as false: nothing shows the icon before a tray does).
    std::optional<bool> take_change();

private:
    bool name_owned_ = false;
    bool watcher_present_ = false;
    bool item_taken_ = false;
    bool host_registered_ = false;
    bool status_icon_held_ = false;
    bool told_ = false;
};

}  // namespace quilby
