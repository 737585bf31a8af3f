#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>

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
        auto created = TrayIcon::create(std::move(setup), {icons::png_32, icons::png_128, icons::png_256});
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
};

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

// A panel's left click is Activate; a middle click, the wheel and a context-menu request do
// nothing of their own. The item answers each call once it has handled it.
TEST_F(Tray, ActivateIsTheLeftClickAndNothingElseIs) {
    EXPECT_TRUE(host->item_call("SecondaryActivate", g_variant_new("(ii)", 10, 10)));
    EXPECT_TRUE(host->item_call("Scroll", g_variant_new("(is)", 120, "vertical")));
    EXPECT_TRUE(host->item_call("ContextMenu", g_variant_new("(ii)", 10, 10)));
    EXPECT_EQ(left_clicks, 0);

    EXPECT_TRUE(host->item_call("Activate", g_variant_new("(ii)", 10, 10)));
    EXPECT_EQ(left_clicks, 1);
    EXPECT_TRUE(chosen.empty());
}

}  // namespace
}  // namespace quilby
