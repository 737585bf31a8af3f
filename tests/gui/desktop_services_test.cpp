// ctest: lock=x11
// The application handle reaches the platform services: a hotkey pressed at the X server comes
// back through the program's handler, the autostart entry, and the application icon.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "support/temp_dir.h"

namespace quilby {
namespace {

namespace fs = std::filesystem;

// The hotkey handler checks that it is given this fixture's desktop as the application handle,
// then records each shortcut with its pressed flag.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        test::init_gtk();
        Desktop::Options options;
        options.pages = &pages_.table();
        options.on_hotkey = [this](AppHandle& app, const Shortcut& shortcut, bool pressed) {
            EXPECT_EQ(&app, desktop_.get());
            presses_.push_back({shortcut, pressed});
        };
        desktop_ = std::make_unique<Desktop>(std::move(options));
    }

    struct Press {
        Shortcut shortcut;
        bool pressed;
    };
    test::PageTable pages_{{{"/index.html", "<p>x</p>"}}};
    std::vector<Press> presses_;
    std::unique_ptr<Desktop> desktop_;
};

TEST_F(Services, HotkeyPressReachesTheProgramsHandler) {
    // The modifiers are a bitmask and the key is named by its code, "KeyK". The xdotool call below
    // presses the matching ctrl+alt+shift+k at the X server.
    const Shortcut keys{Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "KeyK"};
    ASSERT_TRUE(desktop_->hotkey_register(keys));
    EXPECT_TRUE(desktop_->hotkey_is_registered(keys));

    gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("key"), const_cast<gchar*>("ctrl+alt+shift+k"),
                     nullptr};
    // g_spawn_sync waits for xdotool to exit; the press then reaches the handler only while
    // spin_until runs the loop.
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr));
    ASSERT_TRUE(test::spin_until([&] { return !presses_.empty(); }));
    EXPECT_EQ(presses_[0].shortcut, keys);
    EXPECT_TRUE(presses_[0].pressed);

    ASSERT_TRUE(desktop_->hotkey_unregister(keys));
    EXPECT_FALSE(desktop_->hotkey_is_registered(keys));
}

TEST_F(Services, AutostartEntryStartsTheProgramHidden) {
    // The entry lives under the user's config directory, named after the application id.
    const fs::path entry = fs::path(g_get_user_config_dir()) / "autostart/app.quilby.sync.desktop";
    ASSERT_TRUE(desktop_->autostart_enable());
    EXPECT_EQ(desktop_->autostart_is_enabled(), true);
    const std::string text = test::read_file(entry);
    auto exec = text.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << text;
    // From "Exec=" up to the next newline, without the newline itself.
    const std::string line = text.substr(exec + 1, text.find('\n', exec + 1) - exec - 1);
    EXPECT_TRUE(line.ends_with(" --hidden")) << line;

    ASSERT_TRUE(desktop_->autostart_disable());
    EXPECT_EQ(desktop_->autostart_is_enabled(), false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Services, WindowsTakeTheApplicationIcon) {
    std::vector<int> sizes;
    GList* icons = gtk_window_get_default_icon_list();
    for (GList* item = icons; item; item = item->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(item->data)));
    g_list_free(icons);
    // The widths of the default icons, expected in exactly this order.
    EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
}

}  // namespace
}  // namespace quilby
