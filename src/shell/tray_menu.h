// The tray menu's entries and what a click on them does.
#pragma once

#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "sync/settings.h"

namespace quilby {

std::vector<TrayMenuItem> tray_menu_items();
// A chosen menu entry, by id.
void on_tray_menu_event(AppHandle& app, const Shared& shared, const std::string& id);
// A left-button release on the icon.
void on_tray_icon_event(AppHandle& app);
// The tray icon with its tooltip, menu and handlers, as setup builds it.
TraySetup tray_setup(AppHandle& app, const Shared& shared);

}  // namespace quilby
