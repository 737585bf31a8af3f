// The tray on Wayland, where the item on the bus is the only icon there can be: the panel's
// activation token, and whether a tray shows the icon.
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/status_notifier_item.h"
#include "platform/gtk/tray.h"
#include "support/main_loop.h"
#include "support/private_display.h"
#include "support/session_bus.h"
#include "support/status_notifier_host.h"
#include "support/temp_dir.h"

namespace quilby {
namespace {

// The requests that this process sends to the compositor, as libwayland logs them
// (WAYLAND_DEBUG) on the standard error, which goes to a file while the test runs.
class ProtocolLog {
public:
    ProtocolLog() {
        setenv("WAYLAND_DEBUG", "client", 1);
        std::fflush(stderr);
        saved_ = dup(2);
        std::FILE* file = std::fopen(path().c_str(), "w");
        dup2(fileno(file), 2);
        std::fclose(file);
    }
    ~ProtocolLog() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

    // How many times a window of this process was activated with this token.
    int activations_with(const std::string& token) const {
        std::fflush(stderr);
        const std::string text = test::read_file(path());
        const std::string request = ".activate(\"" + token + "\"";
        int count = 0;
        for (auto at = text.find(request); at != std::string::npos; at = text.find(request, at + 1)) ++count;
        return count;
    }

private:
    std::filesystem::path path() const { return dir_ / "wayland.log"; }
    test::TempDir dir_;
    int saved_ = -1;
};

// A window of the program coming forward, as the program's windows do.
void present(GtkWidget* window) {
    gtk_widget_show(window);
    gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
}

// One compositor for the whole suite: GDK keeps its display until the process ends.
class TrayOnWayland : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        wayland = new test::HeadlessWayland;
        log = new ProtocolLog;
        if (wayland->running()) gtk_init_check(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        delete log;
        delete wayland;
    }
    void SetUp() override {
        ASSERT_TRUE(wayland->running()) << "mutter did not start";
        ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
    }

    static inline test::HeadlessWayland* wayland = nullptr;
    static inline ProtocolLog* log = nullptr;
};

// What the panel hands over before a call goes with the request of the window that the call
// shows, even where that window shows only after the call returned (once its page has loaded);
// once, and only for that call.
TEST_F(TrayOnWayland, ThePanelsTokenServesTheWindowThatItsCallShows) {
    test::StatusNotifierHost host;
    ASSERT_TRUE(host.ready());
    // "later" shows its window once a page would have loaded; "browser" shows none of ours.
    GtkWidget* later = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    TraySetup setup;
    setup.tooltip = "quilby Sync";
    setup.menu = {{"later", "Later"}, {"browser", "Browser"}};
    setup.on_menu = [&](const std::string& id) {
        if (id != "later") return;
        g_timeout_add(
            400,
            +[](gpointer window) -> gboolean {
                present(GTK_WIDGET(window));
                return G_SOURCE_REMOVE;
            },
            later);
    };
    setup.on_left_click = [&] { present(main_window); };
    auto tray = TrayIcon::create(std::move(setup), {});
    ASSERT_TRUE(tray.has_value()) << tray.error();
    ASSERT_TRUE(host.wait_for_item());
    const auto menu = host.menu();
    ASSERT_EQ(menu.size(), 2u);

    auto token = [&](const char* text) {
        EXPECT_TRUE(host.item_call("ProvideXdgActivationToken", g_variant_new("(s)", text)));
    };
    auto shown = [](GtkWidget* window) { return [window] { return gtk_widget_get_mapped(window) != FALSE; }; };

    // The entry's window shows after the call returned: the token waits for it, and goes with
    // its present alone.
    token("panel-token-1");
    ASSERT_TRUE(host.click(menu[0].id));
    ASSERT_TRUE(test::pump_until(shown(later)));
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log->activations_with("panel-token-1"), 1);
    present(later);
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log->activations_with("panel-token-1"), 1) << "the token was used twice";

    // An entry that shows no window of ours: its token is not left for the next call from the
    // panel, which brings none.
    token("panel-token-2");
    ASSERT_TRUE(host.click(menu[1].id));
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(host.item_call("Activate", g_variant_new("(ii)", 0, 0)));
    ASSERT_TRUE(test::pump_until(shown(main_window)));
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log->activations_with("panel-token-2"), 0);

    // Nor for a window that comes forward a good while later.
    token("panel-token-3");
    ASSERT_TRUE(host.click(menu[1].id));
    test::pump_for(StatusNotifierItem::kTokenLifetime + std::chrono::milliseconds(500));
    present(later);
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log->activations_with("panel-token-3"), 0);

    // The window that a call shows spends its token: a token that the program is given after
    // that, from elsewhere (a second start hands over its own), stands past the first one's time.
    gtk_widget_hide(later);
    token("panel-token-4");
    ASSERT_TRUE(host.click(menu[0].id));
    ASSERT_TRUE(test::pump_until(shown(later)));
    gdk_wayland_display_set_startup_notification_id(gdk_display_get_default(), "handed-over");
    test::pump_for(StatusNotifierItem::kTokenLifetime + std::chrono::milliseconds(500));
    gtk_widget_hide(main_window);
    present(main_window);
    test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log->activations_with("panel-token-4"), 1);
    EXPECT_EQ(log->activations_with("handed-over"), 1) << "the spent token's end cleared the one after it";

    tray->reset();
    gtk_widget_destroy(later);
    gtk_widget_destroy(main_window);
}

// With no status icon to stand in, what the panel's watcher says is all there is: the icon
// counts as shown while a watcher with a host has the item, and each stretch of a grace period
// without one is said.
TEST_F(TrayOnWayland, AWatcherWithAHostIsTheTray) {
    std::vector<bool> shown;
    int no_tray = 0;
    TraySetup setup;
    setup.tooltip = "quilby Sync";
    setup.menu = {{"open", "Open quilby Sync"}};
    setup.on_no_tray = [&] { ++no_tray; };
    const std::chrono::milliseconds grace(300);
    auto tray = TrayIcon::create(
        std::move(setup), {}, [&](bool now) { shown.push_back(now); }, grace);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    ASSERT_TRUE(test::pump_until([&] { return no_tray == 1; })) << "the grace period without a tray passed unsaid";

    auto host = std::make_unique<test::StatusNotifierHost>();
    ASSERT_TRUE(host->ready());
    ASSERT_TRUE(host->wait_for_item());
    ASSERT_TRUE(test::pump_until([&] { return !shown.empty(); })) << "the watcher that took the item was not followed";
    EXPECT_EQ(shown, std::vector<bool>{true});

    host->set_host_registered(false);
    ASSERT_TRUE(test::pump_until([&] { return shown.size() == 2; })) << "the host that went was not followed";
    ASSERT_TRUE(test::pump_until([&] { return no_tray == 2; }));
    host->set_host_registered(true);
    ASSERT_TRUE(test::pump_until([&] { return shown.size() == 3; })) << "the host that came was not followed";

    host.reset();
    ASSERT_TRUE(test::pump_until([&] { return shown.size() == 4; })) << "the watcher that went was not followed";
    ASSERT_TRUE(test::pump_until([&] { return no_tray == 3; }));
    test::pump_for(2 * grace);
    EXPECT_EQ(shown, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(no_tray, 3);

    tray->reset();
}

}  // namespace
}  // namespace quilby
