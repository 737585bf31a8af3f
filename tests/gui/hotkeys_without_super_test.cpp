// The hotkey service on an X server whose keymap gives Super no modifier of its own, so that
// the Super keys set nothing and no grab with Super can fire. The server is the test's own:
// the keymap change reaches no other test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sstream>

#include "platform/gtk/event_loop.h"
#include "platform/gtk/hotkeys.h"
#include "support/private_display.h"

namespace quilby {
namespace {

bool run(std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<gchar*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    gchar* text = nullptr;
    gint status = 0;
    const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                  nullptr, &text, nullptr, &status, nullptr);
    if (out && text) *out = text;
    g_free(text);
    return ran && g_spawn_check_wait_status(status, nullptr);
}

// Loads the server's keymap back with the Super keys (and Hyper, which shares their modifier)
// in no modifier's map, so that the virtual modifier Super maps to no real one. xmodmap's
// "clear mod4" is not enough: the server's XKB keeps Super on Mod4, and the Super keys go on
// setting it.
bool clear_super(const std::string& display, const test::TempDir& dir) {
    std::string keymap;
    if (!run({"xkbcomp", "-xkb", display, "-"}, &keymap)) return false;
    std::istringstream lines(keymap);
    std::string edited;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("modifier_map Mod4") == std::string::npos) edited += line + "\n";
    }
    test::write_file(dir / "keymap.xkb", edited);
    return run({"xkbcomp", "-w", "0", (dir / "keymap.xkb").string(), display});
}

TEST(HotkeysWithoutSuper, SuperCombinationsAreUnusable) {
    test::PrivateXServer server;
    ASSERT_TRUE(server.running()) << "Xvfb did not start";
    test::TempDir dir;
    ASSERT_TRUE(clear_super(server.name(), dir));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkModifierType super = GDK_SUPER_MASK;
    gdk_keymap_map_virtual_modifiers(gdk_keymap_get_for_display(gdk_display_get_default()), &super);
    ASSERT_EQ(super, GDK_SUPER_MASK) << "the keymap still gives Super a modifier";
    event_loop::bind_to_this_thread();

    HotkeyService service([](const Shortcut&, bool) {});
    for (const Shortcut& shortcut : {Shortcut{Shortcut::Control | Shortcut::Alt | Shortcut::Super, "KeyK"},
                                     Shortcut{Shortcut::Shift | Shortcut::Super, "Digit7"}}) {
        SCOPED_TRACE(shortcut.code);
        const auto refused = service.register_shortcut(shortcut);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), HotkeyRefusal::Unusable);
        EXPECT_FALSE(service.is_registered(shortcut));
    }
    // Without Super the same key is as usable as ever.
    EXPECT_TRUE(service.register_shortcut({Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "KeyK"}).has_value());
}

}  // namespace
}  // namespace quilby
