// Bringing the program's two windows forward through the application handle.
#pragma once

#include "platform/app_handle.h"

namespace quilby {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSearchWindow = "search";

// Show, un-minimise and focus "main"; nothing when it does not exist. Never fails.
void show_main_window(AppHandle& app);
// Builds "search" on first use; later shows it again and sends "search-shown".
void show_search_window(AppHandle& app);

}  // namespace quilby
