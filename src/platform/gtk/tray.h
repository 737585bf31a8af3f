// The tray icon and its menu: an ayatana-appindicator (StatusNotifierItem) icon with a GtkMenu.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/app_handle.h"

namespace quilby {

class TrayIcon {
public:
    // Builds the icon and its menu; call on the event loop after gtk_init. icon_png is the
    // picture (PNG bytes); when empty, the icon is built without one.
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
        TraySetup setup, std::span<const unsigned char> icon_png);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Whether the indicator library reports left clicks on the icon at all.
    bool left_click_supported() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilby
