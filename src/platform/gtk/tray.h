// The tray icon and its menu: a StatusNotifierItem of our own on the session bus, whose menu
// libdbusmenu serves; while no StatusNotifierWatcher with a host shows the item, on X11, a
// GtkStatusIcon (XEmbed) with the same menu stands in for it. A left click brings the program
// forward and, on X11, opens the same menu as a popup of our own at the click.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace quilby {

class TrayIcon {
public:
    // A panel may start a little after the program at log-in, or start again after it ended.
    static constexpr std::chrono::seconds kGracePeriod{10};

    // Builds the icon and its menu; call on the event loop after gtk_init. icon_pngs are the
    // picture in several sizes (PNG bytes); without any, the icon is built without one.
    // on_shown runs on the event loop each time a tray starts or stops showing the icon (a
    // watcher with a host took the item, or an X11 tray embeds the status icon);
    // setup.on_no_tray runs each time none has shown it for the grace period in a row, from
    // start-up or from when the last one stopped.
    // One per process: the item has a fixed object path on the session bus.
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
        TraySetup setup, std::vector<std::span<const unsigned char>> icon_pngs,
        std::function<void(bool shown)> on_shown = {}, std::chrono::milliseconds grace_period = kGracePeriod);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilby
