#include "platform/app_windows.h"

#include <gtest/gtest.h>

#include "shell/startup.h"
#include "support/fake_app.h"

namespace quilby {
namespace {

std::vector<std::string> trace(const test::FakeApp& app) {
    std::vector<std::string> out;
    for (const auto& c : app.calls()) out.push_back(c.what + " " + c.a);
    return out;
}

TEST(Windows, MainWindowIsShownRestoredFocusedInOrder) {
    test::FakeApp app;
    show_main_window(app);
    EXPECT_EQ(trace(app), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

TEST(Windows, MissingMainWindowDoesNothing) {
    test::FakeApp app;
    app.windows.clear();
    show_main_window(app);
    EXPECT_TRUE(app.calls().empty());
}

TEST(Windows, SearchWindowBuiltOnceThenShownWithEvent) {
    test::FakeApp app;
    show_search_window(app);
    ASSERT_TRUE(app.last_created.has_value());
    const WindowSetup& s = *app.last_created;
    EXPECT_EQ(s.label, "search");
    EXPECT_EQ(s.page, "search.html");
    EXPECT_EQ(s.title, "Search quilby");
    EXPECT_EQ(s.width, 560);
    EXPECT_EQ(s.height, 132);
    EXPECT_FALSE(s.resizable || s.minimizable || s.maximizable);
    EXPECT_TRUE(s.always_on_top && s.skip_taskbar && s.centered && s.focused);
    EXPECT_TRUE(app.calls_of("emit").empty());  // a new window gets no "search-shown"

    app.clear();
    show_search_window(app);
    EXPECT_EQ(trace(app),
              (std::vector<std::string>{"show search", "unminimize search", "focus search", "emit search-shown"}));
    EXPECT_EQ(app.calls_of("emit").at(0).b, "null");
}

// A close request never closes: the window is hidden, except the main window while no tray shows
// the icon that would bring it back; that one is minimised, so it stays on the task bar.
TEST(Windows, CloseHidesOrMinimisesTheMainWindowWithoutATray) {
    struct Case {
        const char* label;
        bool tray_shown;
        const char* done;
    };
    for (const Case& c : {Case{"main", true, "hide main"}, Case{"main", false, "minimize main"},
                          Case{"search", true, "hide search"}, Case{"search", false, "hide search"}}) {
        test::FakeApp app;
        app.windows.insert("search");
        app.tray_icon_shown = c.tray_shown;
        EXPECT_TRUE(hide_on_close(app, c.label));
        EXPECT_EQ(trace(app), std::vector<std::string>{c.done}) << c.label << ", tray shown: " << c.tray_shown;
    }
}

}  // namespace
}  // namespace quilby
