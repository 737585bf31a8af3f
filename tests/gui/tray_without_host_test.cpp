#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/gtk/tray.h"
#include "platform/icons.h"
#include "support/main_loop.h"
#include "support/session_bus.h"

namespace quilby {
namespace {

// A desktop without a tray host, with the accessibility bridge on as on a real desktop: the
// indicator falls back to a status icon, which must find its picture and not bring the
// program down.
TEST(TrayWithoutHost, FallsBackWithoutCrashing) {
    test::use_private_session_bus();
    unsetenv("NO_AT_BRIDGE");
    gtk_init(nullptr, nullptr);

    TraySetup setup;
    setup.tooltip = "quilby Sync";
    setup.menu = {{"open", "Open quilby Sync"}, {"", "", true}, {"quit", "Quit"}};
    auto tray = TrayIcon::create(std::move(setup), icons::png_128);
    ASSERT_TRUE(tray.has_value()) << tray.error();

    // The fallback walks the theme's search path for our folder and reads past its end when
    // the folder is missing, so it must be there before the fallback first runs.
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), "app.quilby.sync", 32,
                                                   GtkIconLookupFlags{});
    ASSERT_NE(info, nullptr);
    const std::string file = gtk_icon_info_get_filename(info);
    g_object_unref(info);
    EXPECT_NE(file.find("app.quilby.sync.png"), std::string::npos) << file;
    test::pump_for(std::chrono::seconds(3));
}

}  // namespace
}  // namespace quilby
