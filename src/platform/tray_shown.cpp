#include "platform/tray_shown.h"

namespace quilby {

void TrayShown::name_owned(bool owned) {
    name_owned_ = owned;
    // A watcher drops the items whose names are gone.
    if (!owned) item_taken_ = false;
}

// A new watcher knows nothing of the item yet, and one that left took what it knew with it.
void TrayShown::watcher_appeared() {
    watcher_present_ = true;
    item_taken_ = false;
    host_registered_ = false;
}

void TrayShown::watcher_vanished() {
    watcher_present_ = false;
    item_taken_ = false;
    host_registered_ = false;
}

void TrayShown::item_registered(bool taken) { item_taken_ = taken && watcher_present_; }

void TrayShown::host_registered(bool registered) { host_registered_ = registered && watcher_present_; }

void TrayShown::status_icon_held(bool held) { status_icon_held_ = held; }

std::optional<bool> TrayShown::take_change() {
    if (shown() == told_) return std::nullopt;
    told_ = shown();
    return told_;
}

}  // namespace quilby
