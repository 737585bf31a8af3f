// ctest: lock=x11
// X11 trays that go away while the user is at the icon: with the pointer resting on it and its
// tooltip shown, or with its menu open. Each tray here either crashes (its process killed: the X
// server destroys the icon's window with the tray's) or quits (the icon goes back to the root
// window, as when a panel reloads its settings); the program carries on each time, closes the
// menu that belonged to the icon, and docks the icon into the next tray, where a click opens
// the menu again. GLib and GDK find nothing to complain of on the way.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <gdk/gdkx.h>

#include <memory>
#include <string>
#include <vector>

#include "menu_harness.h"
#include "platform/gtk/tray.h"
#include "platform/icons.h"
#include "support/main_loop.h"
#include "support/session_bus.h"
#include "support/xembed_tray.h"

namespace quilby {
namespace {

const std::string kTrayTool = std::string(QUILBY_BINARY_DIR) + "/tests/xembed-tray";

bool tooltip_shown() {
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (g_strcmp0(G_OBJECT_TYPE_NAME(w->data), "GtkTooltipWindow") == 0 &&
            gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            shown = true;
    }
    g_list_free(windows);
    return shown;
}

// Rests the pointer on the icon until its tooltip shows.
void hover(std::pair<int, int> at) {
    test::xdotool({"mousemove", "0", "0"});
    ASSERT_TRUE(test::pump_until([] { return !tooltip_shown(); }));
    // GTK starts the tooltip's wait at a motion inside the icon, after the pointer came in.
    test::xdotool({"mousemove", std::to_string(at.first - 2), std::to_string(at.second)});
    test::pump_for(std::chrono::milliseconds(100));
    test::xdotool({"mousemove", std::to_string(at.first), std::to_string(at.second)});
    ASSERT_TRUE(test::pump_until(tooltip_shown)) << "no tooltip over the icon";
}

class TrayGone : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::use_private_session_bus();  // no watcher on it: the status icon is the icon
        gtk_init(nullptr, nullptr);
    }

    void SetUp() override {
        for (const char* domain : {"GLib-GObject", "Gdk", "Gtk"}) {
            handlers.emplace_back(
                domain,
                g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                  record_complaint, &complaints));
        }
        TraySetup setup;
        setup.tooltip = "quilby Sync";
        setup.menu = {{"open", "Open quilby Sync"}, {"", "", true}, {"quit", "Quit"}};
        setup.on_left_click = [this] { ++left_clicks; };
        auto made = TrayIcon::create(
            std::move(setup), {icons::png_32}, [this](bool now) { shown = now; }, std::chrono::milliseconds(300));
        ASSERT_TRUE(made.has_value()) << made.error();
        tray = std::move(*made);
    }

    void TearDown() override {
        test::xdotool({"key", "Escape"});
        // GTK's tooltips wait for the pointer to leave a clicked icon before they show again.
        test::xdotool({"mousemove", "0", "0"});
        test::pump_for(std::chrono::milliseconds(200));
        tray.reset();
        for (const auto& [domain, id] : handlers) g_log_remove_handler(domain, id);
        EXPECT_TRUE(complaints.empty()) << ::testing::PrintToString(complaints);
    }

    static void record_complaint(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer out) {
        static_cast<std::vector<std::string>*>(out)->push_back(std::string(domain) + ": " + message);
    }

    // The widget of the icon's window in a tray.
    static GtkWidget* icon_widget(unsigned long icon) {
        gpointer widget = nullptr;
        if (GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), icon))
            gdk_window_get_user_data(window, &widget);
        return GTK_IS_WIDGET(widget) ? GTK_WIDGET(widget) : nullptr;
    }

    // Waits for the icon in a tray of the test's own (in this process), and gives it.
    unsigned long docked_in(test::XEmbedTray& x_tray) {
        unsigned long icon = 0;
        const bool docked = test::pump_until([&] {
            for (unsigned long window : x_tray.icons())
                if (x_tray.shown(window)) icon = window;
            return icon != 0 && shown;
        });
        EXPECT_TRUE(docked) << "the icon did not dock in the next tray";
        return icon;
    }

    unsigned long docked_in(test::XEmbedTrayProcess& x_tray) {
        EXPECT_TRUE(x_tray.started());
        const bool docked = test::pump_until([&] { return !x_tray.icons().empty() && shown; });
        EXPECT_TRUE(docked) << "the icon did not dock in the tray";
        return docked ? x_tray.icons().back() : 0;
    }

    // A left click on the icon opens the menu.
    void click_opens_menu(std::pair<int, int> at) {
        const int before = left_clicks;
        test::click_at(at, 1);
        ASSERT_TRUE(test::pump_until([&] { return left_clicks == before + 1; })) << "the click was not reported";
        ASSERT_TRUE(test::pump_until([] { return test::shown_menu() != nullptr; })) << "the click opened no menu";
        test::pump_for(std::chrono::milliseconds(200));  // placed and drawn
        EXPECT_EQ(test::menu_labels(test::shown_menu()), (std::vector<std::string>{"Open quilby Sync", "-", "Quit"}));
    }

    // The icon docks in the next tray, shows its tooltip there, and a left click opens the menu.
    void next_tray_takes_the_icon() {
        test::XEmbedTray next;
        ASSERT_TRUE(next.ready());
        const unsigned long icon = docked_in(next);
        ASSERT_NE(icon, 0u);
        ASSERT_NO_FATAL_FAILURE(hover(next.middle(icon)));
        ASSERT_NO_FATAL_FAILURE(click_opens_menu(next.middle(icon)));
    }

    std::unique_ptr<TrayIcon> tray;
    bool shown = false;
    int left_clicks = 0;
    std::vector<std::pair<const char*, guint>> handlers;
    std::vector<std::string> complaints;
};

// The tray crashes while GTK paints the icon, before GDK read that the icon's window is gone: GDK
// paints in a pixmap made on that window, which the X server never makes, and GTK draws the
// picture on it. First in this file: cairo's first drawing at a depth in the process is the one
// that makes its GC for that depth.
TEST_F(TrayGone, TrayCrashesWhileTheIconPaints) {
    test::XEmbedTrayProcess crashing(kTrayTool);
    const unsigned long icon = docked_in(crashing);
    ASSERT_NE(icon, 0u);
    test::pump_for(std::chrono::milliseconds(200));
    GtkWidget* widget = icon_widget(icon);
    ASSERT_NE(widget, nullptr);
    Display* watcher = XOpenDisplay(nullptr);
    ASSERT_NE(watcher, nullptr);
    XSelectInput(watcher, icon, StructureNotifyMask);
    XSync(watcher, False);
    crashing.crash();
    bool destroyed = false;
    for (int i = 0; i < 500 && !destroyed; ++i) {
        XEvent event;
        if (XCheckTypedWindowEvent(watcher, icon, DestroyNotify, &event)) {
            destroyed = true;
        } else {
            g_usleep(10000);
        }
    }
    XCloseDisplay(watcher);
    ASSERT_TRUE(destroyed) << "the X server did not destroy the icon's window";

    GdkWindow* window = gtk_widget_get_window(widget);
    const GdkRectangle whole{0, 0, gdk_window_get_width(window), gdk_window_get_height(window)};
    cairo_region_t* region = cairo_region_create_rectangle(&whole);
    GdkDrawingContext* context = gdk_window_begin_draw_frame(window, region);
    gtk_widget_draw(widget, gdk_drawing_context_get_cairo_context(context));
    gdk_window_end_draw_frame(window, context);
    cairo_region_destroy(region);
    gdk_display_sync(gdk_display_get_default());  // the X server's answers to that
    ASSERT_TRUE(test::pump_until([&] { return !shown; })) << "the crashed tray's end was not reported";

    ASSERT_NO_FATAL_FAILURE(next_tray_takes_the_icon());
}

TEST_F(TrayGone, TrayCrashesUnderThePointer) {
    test::XEmbedTrayProcess crashing(kTrayTool);
    const unsigned long icon = docked_in(crashing);
    ASSERT_NE(icon, 0u);
    ASSERT_NO_FATAL_FAILURE(hover(crashing.middle(icon)));
    crashing.crash();
    ASSERT_TRUE(test::pump_until([&] { return !shown; })) << "the crashed tray's end was not reported";
    test::pump_for(std::chrono::milliseconds(500));  // the X server's answers to what GTK did

    ASSERT_NO_FATAL_FAILURE(next_tray_takes_the_icon());
}

TEST_F(TrayGone, TrayQuitsUnderThePointer) {
    auto quitting = std::make_unique<test::XEmbedTray>();
    ASSERT_TRUE(quitting->ready());
    const unsigned long icon = docked_in(*quitting);
    ASSERT_NE(icon, 0u);
    ASSERT_NO_FATAL_FAILURE(hover(quitting->middle(icon)));
    quitting.reset();
    ASSERT_TRUE(test::pump_until([&] { return !shown; })) << "the tray's end was not reported";
    test::pump_for(std::chrono::milliseconds(500));

    ASSERT_NO_FATAL_FAILURE(next_tray_takes_the_icon());
}

// The tray crashes while the icon's window has a new layout coming (as after the tray sized the
// icon, or the pointer came onto it): the window goes down before GTK laid it out.
TEST_F(TrayGone, TrayCrashesWhileTheIconLaysOut) {
    test::XEmbedTrayProcess crashing(kTrayTool);
    const unsigned long icon = docked_in(crashing);
    ASSERT_NE(icon, 0u);
    test::pump_for(std::chrono::milliseconds(200));
    GtkWidget* widget = icon_widget(icon);
    ASSERT_NE(widget, nullptr);
    gtk_widget_queue_resize(widget);
    crashing.crash();
    gdk_display_sync(gdk_display_get_default());  // the window's end comes before the layout
    ASSERT_TRUE(test::pump_until([&] { return !shown; })) << "the crashed tray's end was not reported";

    ASSERT_NO_FATAL_FAILURE(next_tray_takes_the_icon());
}

// The tray quits while a change of the icon's size is on its way to the X server, and the next
// tray sizes the icon as it likes.
TEST_F(TrayGone, TrayQuitsWhileTheIconChangesSize) {
    auto quitting = std::make_unique<test::XEmbedTray>();
    ASSERT_TRUE(quitting->ready());
    const unsigned long icon = docked_in(*quitting);
    ASSERT_NE(icon, 0u);
    test::pump_for(std::chrono::milliseconds(200));
    GtkWidget* widget = icon_widget(icon);
    ASSERT_NE(widget, nullptr);
    gtk_window_resize(GTK_WINDOW(widget), 40, 40);
    gtk_container_check_resize(GTK_CONTAINER(widget));  // asked for, not yet answered
    quitting.reset();
    ASSERT_TRUE(test::pump_until([&] { return !shown; })) << "the tray's end was not reported";

    test::XEmbedTray next;
    ASSERT_TRUE(next.ready());
    const unsigned long docked = docked_in(next);
    ASSERT_NE(docked, 0u);
    test::pump_for(std::chrono::milliseconds(200));
    next.resize(docked, 30);
    test::pump_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(click_opens_menu(next.middle(docked)));
}

// The menu belongs to the icon that it was opened at: it closes when that icon goes.
TEST_F(TrayGone, TrayCrashesWithTheMenuOpen) {
    test::XEmbedTrayProcess crashing(kTrayTool);
    const unsigned long icon = docked_in(crashing);
    ASSERT_NE(icon, 0u);
    ASSERT_NO_FATAL_FAILURE(click_opens_menu(crashing.middle(icon)));
    crashing.crash();
    ASSERT_TRUE(test::pump_until([&] { return !shown; })) << "the crashed tray's end was not reported";
    EXPECT_TRUE(test::pump_until([] { return test::shown_menu() == nullptr; })) << "the menu outlived its icon";

    ASSERT_NO_FATAL_FAILURE(next_tray_takes_the_icon());
}

TEST_F(TrayGone, TrayQuitsWithTheMenuOpen) {
    auto quitting = std::make_unique<test::XEmbedTray>();
    ASSERT_TRUE(quitting->ready());
    const unsigned long icon = docked_in(*quitting);
    ASSERT_NE(icon, 0u);
    ASSERT_NO_FATAL_FAILURE(click_opens_menu(quitting->middle(icon)));
    quitting.reset();
    ASSERT_TRUE(test::pump_until([&] { return !shown; })) << "the tray's end was not reported";
    EXPECT_TRUE(test::pump_until([] { return test::shown_menu() == nullptr; })) << "the menu outlived its icon";

    ASSERT_NO_FATAL_FAILURE(next_tray_takes_the_icon());
}

}  // namespace
}  // namespace quilby
