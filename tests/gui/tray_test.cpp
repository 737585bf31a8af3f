#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/icons.h"
#include "support/main_loop.h"
#include "support/session_bus.h"
#include "support/status_notifier_host.h"
#include "support/temp_dir.h"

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

// One tray per process: the indicator's bus path comes from the application id.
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
        auto created = TrayIcon::create(std::move(setup), icons::png_128);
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
    }

    static inline test::StatusNotifierHost* host = nullptr;
    static inline TrayIcon* tray = nullptr;
    static inline std::vector<std::string> chosen;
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

TEST_F(Tray, IconShowsTheEmbeddedPictureAndTooltip) {
    EXPECT_EQ(host->item_property("Title"), "quilby Sync");
    EXPECT_EQ(host->item_property("Status"), "Active");
    const auto name = host->item_property("IconName");
    const auto folder = host->item_property("IconThemePath");
    ASSERT_TRUE(name && folder);
    const auto file = std::filesystem::path(*folder) / (*name + ".png");
    const std::string bytes = test::read_file(file);
    EXPECT_EQ(bytes, std::string(icons::png_128.begin(), icons::png_128.end()));
}

}  // namespace
}  // namespace quilby
