#include "platform/app_windows.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(trace(app), (std::vector<std::string>{"show search", "unminimize search",
                                                    "focus search", "emit search-shown"}));
    EXPECT_EQ(app.calls_of("emit").at(0).b, "null");
}

}  // namespace
}  // namespace quilby
