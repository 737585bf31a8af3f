// The tray icon and its menu: a StatusNotifierItem of our own on the session bus, whose menu
// libdbusmenu serves; while no StatusNotifierWatcher takes the item, on X11, a GtkStatusIcon
// (XEmbed) with the same menu stands in for it. A left click brings the program forward and,
// on X11, opens the same menu as a popup of our own at the click.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace quilby {

class TrayIcon {
public:
    // Builds the icon and its menu; call on the event loop after gtk_init. icon_pngs are the
    // picture in several sizes (PNG bytes); without any, the icon is built without one.
    // One per process: the item has a fixed object path on the session bus.
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
        TraySetup setup, std::vector<std::span<const unsigned char>> icon_pngs);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilby
