// ctest: lock=x11
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/tray.h"
#include "platform/icons.h"
#include "support/main_loop.h"
#include "support/session_bus.h"
#include "support/status_notifier_host.h"
#include "support/xembed_tray.h"

namespace quilby {
namespace {

void xdotool_click(std::pair<int, int> at, int button) {
    const std::string x = std::to_string(at.first), y = std::to_string(at.second), b = std::to_string(button);
    const gchar* argv[] = {"xdotool", "mousemove", x.c_str(), y.c_str(), "click", b.c_str(), nullptr};
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             nullptr, nullptr, &status, nullptr));
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

// The menu that is popped up on the screen now, or nullptr.
GtkMenuShell* shown_menu() {
    GtkMenuShell* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (gtk_widget_get_mapped(GTK_WIDGET(w->data)) && child && GTK_IS_MENU(child)) found = GTK_MENU_SHELL(child);
    }
    g_list_free(windows);
    return found;
}

// The menu's entries as "label" or "-" for a separator, and the middle of each on the screen.
std::vector<std::pair<std::string, std::pair<int, int>>> entries(GtkMenuShell* menu) {
    std::vector<std::pair<std::string, std::pair<int, int>>> out;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(menu));
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &left, &top);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i; i = i->next) {
        GtkWidget* item = GTK_WIDGET(i->data);
        const std::string label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(item, toplevel, gtk_widget_get_allocated_width(item) / 2,
                                         gtk_widget_get_allocated_height(item) / 2, &x, &y);
        out.push_back({label, {left + x, top + y}});
    }
    g_list_free(items);
    return out;
}

// A panel with only an X11 system tray, with the accessibility bridge on as on a real desktop:
// the icon is a status icon there, clicked with the mouse, until a panel brings a
// StatusNotifierWatcher; then the item alone shows, and the status icon comes back when that
// watcher goes away.
TEST(TrayWithoutWatcher, StatusIconStandsInUntilAWatcherTakesTheItem) {
    test::use_private_session_bus();
    unsetenv("NO_AT_BRIDGE");
    gtk_init(nullptr, nullptr);
    test::XEmbedTray x_tray;
    ASSERT_TRUE(x_tray.ready());

    int left_clicks = 0;
    std::vector<std::string> chosen;
    TraySetup setup;
    setup.tooltip = "quilby Sync";
    setup.menu = {{"open", "Open quilby Sync"}, {"sync", "Sync now"}, {"", "", true},
                  {"page:/ledger/auctions", "My auctions"}, {"", "", true}, {"quit", "Quit"}};
    setup.on_menu = [&](const std::string& id) { chosen.push_back(id); };
    setup.on_left_click = [&] { ++left_clicks; };
    auto tray = TrayIcon::create(std::move(setup), {icons::png_32, icons::png_128, icons::png_256});
    ASSERT_TRUE(tray.has_value()) << tray.error();

    // A status icon shown again may dock a window of its own: count the icons on the screen.
    auto shown_icons = [&] {
        std::vector<unsigned long> out;
        for (unsigned long icon : x_tray.icons())
            if (x_tray.shown(icon)) out.push_back(icon);
        return out;
    };
    ASSERT_TRUE(test::pump_until([&] { return shown_icons().size() == 1; })) << "no icon in the X11 tray";
    const unsigned long icon = shown_icons()[0];

    // A left click brings the program forward; a right click opens the menu.
    xdotool_click(x_tray.middle(icon), 1);
    ASSERT_TRUE(test::pump_until([&] { return left_clicks == 1; })) << "the left click was not reported";
    xdotool_click(x_tray.middle(icon), 3);
    ASSERT_TRUE(test::pump_until([] { return shown_menu() != nullptr; })) << "the right click opened no menu";
    test::pump_for(std::chrono::milliseconds(200));  // placed and drawn
    const auto shown = entries(shown_menu());
    std::vector<std::string> labels;
    for (const auto& [label, at] : shown) labels.push_back(label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Open quilby Sync", "Sync now", "-", "My auctions", "-", "Quit"}));
    ASSERT_EQ(shown.size(), 6u);
    xdotool_click(shown[3].second, 1);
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

    tray->reset();
}

}  // namespace
}  // namespace quilby
