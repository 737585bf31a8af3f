// ctest: lock=x11
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "menu_harness.h"
#include "platform/gtk/tray.h"
#include "platform/icons.h"
#include "support/main_loop.h"
#include "support/session_bus.h"
#include "support/status_notifier_host.h"
#include "support/xembed_tray.h"

namespace quilby {
namespace {

const std::string kTrayTool = std::string(QUILBY_BINARY_DIR) + "/tests/xembed-tray";

// A panel with only an X11 system tray, with the accessibility bridge on as on a real desktop:
// the icon is a status icon there, clicked with the mouse, until a panel brings a
// StatusNotifierWatcher; then the item alone shows, and the status icon comes back when that
// watcher goes away. Whether a tray shows the icon is followed all along, from a start with no
// tray at all to the last tray going away, and on through an X11 tray that crashes.
TEST(TrayWithoutWatcher, StatusIconStandsInUntilAWatcherTakesTheItem) {
    test::use_private_session_bus();
    unsetenv("NO_AT_BRIDGE");
    gtk_init(nullptr, nullptr);

    int left_clicks = 0, no_tray = 0;
    std::vector<std::string> chosen;
    std::vector<bool> tray_shown;
    TraySetup setup;
    setup.tooltip = "quilby Sync";
    setup.menu = {{"open", "Open quilby Sync"},
                  {"sync", "Sync now"},
                  {"", "", true},
                  {"page:/ledger/auctions", "My auctions"},
                  {"", "", true},
                  {"quit", "Quit"}};
    setup.on_menu = [&](const std::string& id) { chosen.push_back(id); };
    setup.on_left_click = [&] { ++left_clicks; };
    setup.on_no_tray = [&] { ++no_tray; };
    const std::chrono::milliseconds grace(300);
    auto tray = TrayIcon::create(
        std::move(setup), {icons::png_32, icons::png_128, icons::png_256},
        [&](bool shown) { tray_shown.push_back(shown); }, grace);
    ASSERT_TRUE(tray.has_value()) << tray.error();

    // No tray at all when the grace period ends: said once.
    ASSERT_TRUE(test::pump_until([&] { return no_tray > 0; })) << "the end of the grace period passed unsaid";
    test::pump_for(2 * grace);
    EXPECT_EQ(no_tray, 1);
    EXPECT_TRUE(tray_shown.empty());

    // The X11 tray starts later: it takes the status icon, which is then shown.
    auto x_tray = std::make_unique<test::XEmbedTray>();
    ASSERT_TRUE(x_tray->ready());
    // A status icon shown again may dock a window of its own: count the icons on the screen.
    auto shown_icons = [&] {
        std::vector<unsigned long> out;
        for (unsigned long icon : x_tray->icons())
            if (x_tray->shown(icon)) out.push_back(icon);
        return out;
    };
    ASSERT_TRUE(test::pump_until([&] { return shown_icons().size() == 1; })) << "no icon in the X11 tray";
    const unsigned long icon = shown_icons()[0];
    ASSERT_TRUE(test::pump_until([&] { return !tray_shown.empty(); })) << "the embedded icon was not reported";
    EXPECT_EQ(tray_shown, std::vector<bool>{true});

    // A left click brings the program forward and opens the menu at the icon; a right click
    // opens the menu alone.
    using test::shown_menu;
    const std::vector<std::string> labels{"Open quilby Sync", "Sync now", "-", "My auctions", "-", "Quit"};
    test::click_at(x_tray->middle(icon), 1);
    ASSERT_TRUE(test::pump_until([&] { return left_clicks == 1; })) << "the left click was not reported";
    ASSERT_TRUE(test::pump_until([] { return shown_menu() != nullptr; })) << "the left click opened no menu";
    test::pump_for(std::chrono::milliseconds(200));  // placed and drawn
    EXPECT_EQ(test::menu_labels(shown_menu()), labels);
    const GdkRectangle area = test::menu_area(shown_menu());
    const auto [icon_x, icon_y] = x_tray->middle(icon);
    // The tray is at the bottom of the screen: the menu opens right above the icon.
    const int half = test::XEmbedTray::kIconSize / 2;
    EXPECT_TRUE(area.x <= icon_x + half && icon_x - half <= area.x + area.width) << area.x << "+" << area.width;
    EXPECT_NEAR(area.y + area.height, icon_y - half, 3);
    test::xdotool({"key", "Escape"});
    ASSERT_TRUE(test::pump_until([] { return shown_menu() == nullptr; })) << "Escape left the menu open";

    test::click_at(x_tray->middle(icon), 3);
    ASSERT_TRUE(test::pump_until([] { return shown_menu() != nullptr; })) << "the right click opened no menu";
    test::pump_for(std::chrono::milliseconds(200));
    const auto shown = test::menu_entries(shown_menu());
    ASSERT_EQ(shown.size(), labels.size());
    EXPECT_EQ(test::menu_labels(shown_menu()), labels);
    test::click_at(shown[3].middle, 1);
    ASSERT_TRUE(test::pump_until([&] { return !chosen.empty(); })) << "clicking an entry reported nothing";
    EXPECT_EQ(chosen, std::vector<std::string>{"page:/ledger/auctions"});
    EXPECT_EQ(left_clicks, 1);

    // A panel with a watcher starts: the item registers, and the status icon leaves the tray so
    // that the user sees one icon.
    auto host = std::make_unique<test::StatusNotifierHost>();
    ASSERT_TRUE(host->ready());
    ASSERT_TRUE(host->wait_for_item()) << "the item did not register with a watcher that came later";
    ASSERT_TRUE(test::pump_until([&] { return shown_icons().empty(); })) << "two icons: the status icon stayed";
    EXPECT_EQ(host->menu().size(), 6u);
    EXPECT_TRUE(host->item_call("Activate", g_variant_new("(ii)", 0, 0)));
    EXPECT_EQ(left_clicks, 2);

    // That panel quits: the status icon is back. Started again, it gets the item again.
    host.reset();
    ASSERT_TRUE(test::pump_until([&] { return shown_icons().size() == 1; })) << "no icon after the watcher went away";
    ASSERT_TRUE(test::pump_until([&] {
        host = std::make_unique<test::StatusNotifierHost>();
        return host->ready();
    }));
    ASSERT_TRUE(host->wait_for_item()) << "the item did not register with the watcher started again";
    ASSERT_TRUE(test::pump_until([&] { return shown_icons().empty(); }));
    EXPECT_TRUE(host->item_call("Activate", g_variant_new("(ii)", 0, 0)));
    EXPECT_EQ(left_clicks, 3);
    EXPECT_EQ(chosen.size(), 1u);
    // Shown by the one tray or the other (the status icon is out of sight for a moment while
    // the X11 tray takes it again).
    ASSERT_TRUE(test::pump_until([&] { return tray_shown.back(); }));

    // Both go away: nothing shows the icon any more, which is said again once the grace period
    // is over. The trays that came and went in between were back within it.
    host.reset();
    ASSERT_TRUE(test::pump_until([&] { return shown_icons().size() == 1; }));
    x_tray.reset();
    ASSERT_TRUE(test::pump_until([&] { return !tray_shown.back(); })) << "the tray's end was not reported";
    ASSERT_TRUE(test::pump_until([&] { return no_tray == 2; })) << "the grace period without a tray passed unsaid";
    test::pump_for(2 * grace);
    EXPECT_FALSE(tray_shown.back());
    EXPECT_EQ(no_tray, 2);

    // An X11 tray that crashes while the icon is docked in it takes the icon's window down with
    // its own. The program carries on, and the icon docks into the next tray.
    test::XEmbedTrayProcess crashing(kTrayTool);
    ASSERT_TRUE(crashing.started());
    ASSERT_TRUE(test::pump_until([&] { return !crashing.icons().empty(); })) << "the icon did not dock in the tray";
    ASSERT_TRUE(test::pump_until([&] { return tray_shown.back(); }));
    crashing.crash();
    ASSERT_TRUE(test::pump_until([&] { return !tray_shown.back(); })) << "the crashed tray's end was not reported";
    ASSERT_TRUE(test::pump_until([&] { return no_tray == 3; }));

    x_tray = std::make_unique<test::XEmbedTray>();
    ASSERT_TRUE(x_tray->ready());
    ASSERT_TRUE(test::pump_until([&] { return shown_icons().size() == 1; })) << "the icon did not dock again";
    ASSERT_TRUE(test::pump_until([&] { return tray_shown.back(); }));
    EXPECT_EQ(no_tray, 3);

    tray->reset();
}

}  // namespace
}  // namespace quilby
