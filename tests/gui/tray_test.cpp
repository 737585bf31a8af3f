// ctest: lock=x11
#include "platform/gtk/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "menu_harness.h"
#include "platform/icons.h"
#include "support/main_loop.h"
#include "support/session_bus.h"
#include "support/status_notifier_host.h"

namespace quilby {
namespace {

std::vector<TrayMenuItem> menu_items() {
    return {
        {"open", "Open quilby Sync"},
        {"sync", "Sync now"},
        {"", "", true},
        {"search", "Search quilby"},
        {"page:/ledger/auctions", "My auctions"},
        {"", "", true},
        {"quit", "Quit"},
    };
}

// One tray per process: the item's object path on the bus is fixed.
class Tray : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::use_private_session_bus();
        gtk_init(nullptr, nullptr);
        host = new test::StatusNotifierHost;
        ASSERT_TRUE(host->ready());
        TraySetup setup;
        setup.tooltip = "quilby Sync";
        setup.menu = menu_items();
        setup.on_menu = [](const std::string& id) { chosen.push_back(id); };
        setup.on_left_click = [] { ++left_clicks; };
        setup.on_no_tray = [] { ++no_tray; };
        auto created = TrayIcon::create(
            std::move(setup), {icons::png_32, icons::png_128, icons::png_256}, [](bool now) { shown.push_back(now); },
            kGracePeriod);
        ASSERT_TRUE(created.has_value()) << created.error();
        tray = created->release();
        ASSERT_TRUE(host->wait_for_item());
    }
    static void TearDownTestSuite() {
        delete tray;
        delete host;
    }
    void SetUp() override {
        ASSERT_NE(tray, nullptr);
        chosen.clear();
        left_clicks = 0;
    }

    static inline test::StatusNotifierHost* host = nullptr;
    static inline TrayIcon* tray = nullptr;
    static inline std::vector<std::string> chosen;
    static inline int left_clicks = 0;
    static constexpr std::chrono::milliseconds kGracePeriod{300};
    static inline std::vector<bool> shown;  // what the tray reported, in order
    static inline int no_tray = 0;
};

// The panel's watcher took the item: the icon is shown, so the end of the start-up grace period
// passes without a word.
TEST_F(Tray, AWatcherThatTookTheItemShowsIt) {
    EXPECT_TRUE(test::pump_until([] { return !shown.empty(); }));
    test::pump_for(2 * kGracePeriod);
    EXPECT_EQ(shown, std::vector<bool>{true});
    EXPECT_EQ(no_tray, 0);
}

TEST_F(Tray, HostSeesMenuInOrderWithSeparators) {
    const auto menu = host->menu();
    const auto items = menu_items();
    ASSERT_EQ(menu.size(), items.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& expected = items[i];
        EXPECT_EQ(menu[i].type, expected.separator ? "separator" : "");
        if (!expected.separator) {
            EXPECT_EQ(menu[i].label, expected.label);
        }
        EXPECT_TRUE(menu[i].visible);
        EXPECT_TRUE(menu[i].enabled);
        EXPECT_EQ(menu[i].children, 0);
    }
}

TEST_F(Tray, ClickingAnEntryCallsTheHandlerWithItsId) {
    const auto menu = host->menu();
    ASSERT_EQ(menu.size(), menu_items().size());
    for (std::size_t i : {1u, 4u, 6u}) {
        chosen.clear();
        ASSERT_TRUE(host->click(menu[i].id));
        ASSERT_TRUE(test::pump_until([] { return !chosen.empty(); }));
        test::pump_for(std::chrono::milliseconds(100));
        EXPECT_EQ(chosen, std::vector<std::string>{menu_items()[i].id});
    }
}

// What a panel shows the user comes from the properties: the picture in each embedded size as
// ARGB32 in network byte order, the tooltip, and that a left click is the item's own.
TEST_F(Tray, PanelReadsPictureTooltipAndKind) {
    EXPECT_EQ(host->item_property("Category"), "ApplicationStatus");
    EXPECT_EQ(host->item_property("Id"), "app.quilby.sync");
    EXPECT_EQ(host->item_property("Title"), "quilby Sync");
    EXPECT_EQ(host->item_property("Status"), "Active");

    GVariant* is_menu = host->item_property_value("ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    ASSERT_TRUE(g_variant_is_of_type(is_menu, G_VARIANT_TYPE_BOOLEAN));
    EXPECT_FALSE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);

    GVariant* tooltip = host->item_property_value("ToolTip");
    ASSERT_NE(tooltip, nullptr);
    ASSERT_TRUE(g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")));
    const gchar* tooltip_title = nullptr;
    g_variant_get_child(tooltip, 2, "&s", &tooltip_title);
    EXPECT_STREQ(tooltip_title, "quilby Sync");
    g_variant_unref(tooltip);

    GVariant* pixmaps = host->item_property_value("IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
    std::vector<int> sizes;
    for (std::size_t i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
        SCOPED_TRACE(width);
        sizes.push_back(width);
        EXPECT_EQ(width, height);
        gsize length = 0;
        const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &length, 1));
        ASSERT_EQ(length, static_cast<gsize>(width) * height * 4);

        // The same picture, read from its PNG.
        const auto png = width == 32 ? icons::png_32 : width == 128 ? icons::png_128 : icons::png_256;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* picture = gdk_pixbuf_add_alpha(gdk_pixbuf_loader_get_pixbuf(loader), FALSE, 0, 0, 0);
        ASSERT_EQ(gdk_pixbuf_get_width(picture), width);
        const guchar* rgba = gdk_pixbuf_read_pixels(picture);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        int differing = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const guchar* want = rgba + y * stride + x * 4;
                const guchar* got = argb + (static_cast<std::size_t>(y) * width + x) * 4;
                if (got[0] != want[3] || got[1] != want[0] || got[2] != want[1] || got[3] != want[2]) ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
        g_object_unref(picture);
        g_object_unref(loader);
        g_variant_unref(bytes);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
    g_variant_unref(pixmaps);
}

// The optional properties that panels read of every item: present, and empty.
TEST_F(Tray, OptionalPropertiesAreEmpty) {
    for (const char* name :
         {"IconName", "IconThemePath", "AttentionIconName", "OverlayIconName", "AttentionMovieName"}) {
        EXPECT_EQ(host->item_property(name), "") << name;
    }
    for (const char* name : {"AttentionIconPixmap", "OverlayIconPixmap"}) {
        GVariant* value = host->item_property_value(name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_TRUE(g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) << name;
        EXPECT_EQ(g_variant_n_children(value), 0u) << name;
        g_variant_unref(value);
    }
}

// A panel's left click is Activate: the program comes forward and the same menu opens at the
// click. Hosts that do not read the exported menu ask for it with ContextMenu on a right click.
// A middle click and the wheel do nothing.
TEST_F(Tray, ActivateBringsTheProgramForwardAndOpensTheMenuAtTheClick) {
    using test::shown_menu;
    std::vector<std::string> expected;
    for (const auto& item : menu_items()) expected.push_back(item.separator ? "-" : item.label);

    EXPECT_TRUE(host->item_call("SecondaryActivate", g_variant_new("(ii)", 10, 10)));
    EXPECT_TRUE(host->item_call("Scroll", g_variant_new("(is)", 120, "vertical")));
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shown_menu(), nullptr);
    EXPECT_EQ(left_clicks, 0);

    // A panel at the bottom right of the screen: the menu opens beside the click, on the screen.
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    const int click_x = screen.width - 20, click_y = screen.height - 5;
    EXPECT_TRUE(host->item_call("Activate", g_variant_new("(ii)", click_x, click_y)));
    EXPECT_EQ(left_clicks, 1);
    ASSERT_TRUE(test::pump_until([] { return shown_menu() != nullptr; })) << "Activate opened no menu";
    test::pump_for(std::chrono::milliseconds(200));  // placed and drawn
    GtkMenu* menu = shown_menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(test::menu_labels(menu), expected);
    const GdkRectangle area = test::menu_area(menu);
    EXPECT_LE(area.x + area.width, screen.width);
    EXPECT_LE(area.y + area.height, screen.height);
    EXPECT_NEAR(area.x + area.width, click_x, 2);
    EXPECT_NEAR(area.y + area.height, click_y, 2);

    // Its entries are the item's own.
    test::click_at(test::menu_entries(menu)[4].middle);
    ASSERT_TRUE(test::pump_until([] { return !chosen.empty(); })) << "choosing an entry reported nothing";
    EXPECT_EQ(chosen, std::vector<std::string>{"page:/ledger/auctions"});
    EXPECT_TRUE(test::pump_until([] { return shown_menu() == nullptr; }));
    // GTK ends the click's pointer grab with events of its own, which would close a menu opened
    // at once: a user's next click is never this fast.
    test::pump_for(std::chrono::milliseconds(300));

    // ContextMenu: the menu alone, where the host asks for it; Escape closes it.
    EXPECT_TRUE(host->item_call("ContextMenu", g_variant_new("(ii)", 40, 30)));
    ASSERT_TRUE(test::pump_until([] { return shown_menu() != nullptr; })) << "ContextMenu opened no menu";
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(test::menu_labels(shown_menu()), expected);
    EXPECT_EQ(test::menu_area(shown_menu()).x, 40);
    EXPECT_EQ(test::menu_area(shown_menu()).y, 30);
    test::xdotool({"key", "Escape"});
    EXPECT_TRUE(test::pump_until([] { return shown_menu() == nullptr; })) << "Escape left the menu open";
    EXPECT_EQ(left_clicks, 1);
    EXPECT_EQ(chosen.size(), 1u);
}

// A watcher counts as a tray only while it says that a host shows its items: one that took the
// item without a host shows nothing, and a host that comes or goes later is followed, whether
// the watcher tells it with a signal or as a change of the property. Each stretch of a grace
// period without a tray is said once.
TEST_F(Tray, AWatcherCountsOnlyWhileAHostShowsItsItems) {
    using test::shown_menu;
    ASSERT_TRUE(test::pump_until([] { return !shown.empty() && shown.back(); }));
    const int said = no_tray;

    // The menu that the panel's click opened belongs to the item there: it closes when the
    // panel goes. (A user's click never follows the closing of the menu before this one at once.)
    test::pump_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(host->item_call("Activate", g_variant_new("(ii)", 40, 30)));
    ASSERT_TRUE(test::pump_until([] { return shown_menu() != nullptr; })) << "Activate opened no menu";

    // The panel starts again without its host: its watcher takes the item all the same.
    delete host;
    EXPECT_TRUE(test::pump_until([] { return shown_menu() == nullptr; })) << "the menu outlived the panel";
    host = new test::StatusNotifierHost(/*host_registered=*/false);
    ASSERT_TRUE(host->ready());
    ASSERT_TRUE(host->wait_for_item()) << "the item did not register with the watcher without a host";
    ASSERT_TRUE(test::pump_until([said] { return no_tray == said + 1; })) << "the grace period passed unsaid";
    test::pump_for(2 * kGracePeriod);
    EXPECT_FALSE(shown.back()) << "a watcher without a host counted as a tray";
    EXPECT_EQ(no_tray, said + 1);

    host->set_host_registered(true);
    EXPECT_TRUE(test::pump_until([] { return shown.back(); })) << "the host that came was not followed";
    host->set_host_registered(false);
    EXPECT_TRUE(test::pump_until([] { return !shown.back(); })) << "the host that went was not followed";
    EXPECT_TRUE(test::pump_until([said] { return no_tray == said + 2; }));
    host->set_host_registered(true);
    EXPECT_TRUE(test::pump_until([] { return shown.back(); }));
}

}  // namespace
}  // namespace quilby
