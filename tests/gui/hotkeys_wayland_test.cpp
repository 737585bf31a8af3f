// The hotkey service in a Wayland session, where no client can grab a key for itself.
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/gtk/event_loop.h"
#include "platform/gtk/hotkeys.h"
#include "support/private_display.h"

namespace quilby {
namespace {

TEST(HotkeysOnWayland, EveryCombinationIsUnusable) {
    // A headless mutter compositor provides the Wayland session.
    test::HeadlessWayland wayland;
    ASSERT_TRUE(wayland.running()) << "mutter did not start";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Confirms that GDK picked the Wayland backend, not X11.
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
    event_loop::bind_to_this_thread();

    HotkeyService service([](const Shortcut&, bool) {});
    for (const Shortcut& shortcut :
         {Shortcut{Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "KeyF"},
          Shortcut{Shortcut::Shift | Shortcut::Super, "Digit7"}, Shortcut{Shortcut::Control | Shortcut::Alt, "F5"}}) {
        SCOPED_TRACE(shortcut.code);
        // Every combination is refused as Unusable and is not recorded, including
        // Control+Alt+Shift+F, which registers under X.
        const auto refused = service.register_shortcut(shortcut);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), HotkeyRefusal::Unusable);
        EXPECT_FALSE(service.is_registered(shortcut));
    }
}

}  // namespace
}  // namespace quilby
