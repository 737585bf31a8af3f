#include "shell/startup.h"

#include "platform/app_windows.h"

namespace quilby {

void on_second_start(AppHandle& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

bool hide_on_close(AppHandle& app, std::string_view label) {
    // Hidden, the main window would leave nothing on the screen that shows the program runs.
    if (label == kMainWindow && !app.tray_shown()) {
        (void)app.window_minimize(label);
    } else {
        (void)app.window_hide(label);
    }
    return true;
}

}  // namespace quilby
