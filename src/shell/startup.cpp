#include "shell/startup.h"

#include "platform/app_windows.h"

namespace quilby {

void on_second_start(AppHandle& app, const std::vector<std::string>&, const std::string&) {
    show_main_window(app);
}

bool hide_on_close(AppHandle& app, std::string_view label) {
    (void)app.window_hide(label);
    return true;
}

}  // namespace quilby
