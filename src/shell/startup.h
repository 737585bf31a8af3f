// The two small hooks of start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"

namespace quilby {

// The running copy, when the program is started again: brings the main window forward, whatever
// that start's arguments (--hidden included).
void on_second_start(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// A window's close request: the window is hidden instead, or, while no tray shows the icon to
// bring it back from, the main window is minimised. Always refuses the close.
bool hide_on_close(AppHandle& app, std::string_view label);

}  // namespace quilby
