// ctest: lock=x11
#include "platform/gtk/hotkeys.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "platform/gtk/event_loop.h"
#include "support/main_loop.h"
#include "support/x_client.h"

namespace quilby {
namespace {

struct Press {
    Shortcut shortcut;
    bool pressed;
};

// Presses keys as the user would, through the X server (XTEST).
void press(const std::string& keys) {
    // Runs xdotool found on PATH, for example "xdotool key ctrl+alt+shift+f", which sends the keys
    // through XTEST.
    gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("key"), const_cast<gchar*>(keys.c_str()),
                     nullptr};
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                             nullptr));
    // The raw wait status, where 0 means a normal exit with code 0.
    ASSERT_EQ(status, 0);
}

constexpr unsigned kCtrlAltShift = Shortcut::Control | Shortcut::Alt | Shortcut::Shift;

// Whether GDK, and with it keybinder, sees the keysym on some key of the current keymap.
bool keymap_has(guint keyval) {
    // The entries array is freed whether or not anything was found.
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    const bool found =
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count);
    g_free(keys);
    return found && count > 0;
}

class Hotkeys : public ::testing::Test {
protected:
    // Once per suite: GTK is initialised and the event loop is bound to the test thread, which
    // pumps it in presses_after.
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        event_loop::bind_to_this_thread();
    }
    void SetUp() override {
        // Each delivery is recorded with the shortcut and its pressed flag.
        service = std::make_unique<HotkeyService>([this](const Shortcut& s, bool pressed) {
            presses.push_back({s, pressed});
        });
    }
    // Presses the keys and gives the service time to see them; returns what reached the handler.
    std::vector<Press> presses_after(const std::string& keys, bool expect_one = true) {
        presses.clear();
        press(keys);
        // When no delivery is expected there is nothing to wait for; only the fixed 200 ms pump
        // runs.
        if (expect_one) {
            EXPECT_TRUE(test::pump_until([this] { return !presses.empty(); }));
        }
        // Long enough for a second, wrong delivery to show up too.
        test::pump_for(std::chrono::milliseconds(200));
        return presses;
    }

    std::unique_ptr<HotkeyService> service;
    std::vector<Press> presses;
};

TEST_F(Hotkeys, RegisteredCombinationReachesHandlerUntilUnregistered) {
    struct Case {
        Shortcut shortcut;
        const char* keys;
    };
    const Case cases[] = {
        {{kCtrlAltShift, "KeyF"}, "ctrl+alt+shift+f"},
        {{Shortcut::Shift | Shortcut::Super, "Digit7"}, "shift+super+7"},
        {{kCtrlAltShift, "F7"}, "ctrl+alt+shift+F7"},
        {{Shortcut::Control | Shortcut::Shift, "KeyX"}, "ctrl+shift+x"},
        // Shift takes F1 out of the console switch; Super does not touch a letter.
        {{kCtrlAltShift, "F1"}, "ctrl+alt+shift+F1"},
        {{Shortcut::Control | Shortcut::Alt | Shortcut::Super, "KeyK"}, "ctrl+alt+super+k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        ASSERT_TRUE(service->register_shortcut(c.shortcut).has_value());
        EXPECT_TRUE(service->is_registered(c.shortcut));

        auto got = presses_after(c.keys);
        // Exactly one delivery, a press; a second entry, such as a release or a duplicate, would
        // fail here.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].shortcut, c.shortcut);
        EXPECT_TRUE(got[0].pressed);

        // The same keys without Shift, or with one more modifier, are another combination.
        ASSERT_TRUE(service->unregister_shortcut(c.shortcut).has_value());
        EXPECT_FALSE(service->is_registered(c.shortcut));
        // Once unregistered, the same keys reach the handler no more.
        EXPECT_TRUE(presses_after(c.keys, false).empty());
    }
}

TEST_F(Hotkeys, OnlyTheExactModifiersFire) {
    const Shortcut shortcut{kCtrlAltShift, "KeyF"};
    ASSERT_TRUE(service->register_shortcut(shortcut).has_value());
    // Both a subset and a superset of the registered modifiers are ignored.
    EXPECT_TRUE(presses_after("ctrl+alt+f", false).empty());
    EXPECT_TRUE(presses_after("ctrl+alt+shift+super+f", false).empty());
    EXPECT_EQ(presses_after("ctrl+alt+shift+f").size(), 1u);
}

TEST_F(Hotkeys, RegisteringTwiceKeepsOneBinding) {
    const Shortcut shortcut{kCtrlAltShift, "KeyF"};
    ASSERT_TRUE(service->register_shortcut(shortcut).has_value());
    ASSERT_TRUE(service->register_shortcut(shortcut).has_value());
    // Registering twice still delivers a single press.
    EXPECT_EQ(presses_after("ctrl+alt+shift+f").size(), 1u);
    ASSERT_TRUE(service->unregister_shortcut(shortcut).has_value());
    // The second unregister fails, because the single binding is already gone.
    EXPECT_FALSE(service->unregister_shortcut(shortcut).has_value()) << "no longer registered";
}

TEST_F(Hotkeys, CombinationGrabbedByAnotherClientFailsUntilReleased) {
    test::OtherXClient other;
    // Another X client holds the grab first, so registration is refused as Taken and nothing is
    // recorded.
    ASSERT_TRUE(other.grab("g", kCtrlAltShift));

    const Shortcut shortcut{kCtrlAltShift, "KeyG"};
    const auto refused = service->register_shortcut(shortcut);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HotkeyRefusal::Taken);
    EXPECT_FALSE(service->is_registered(shortcut));

    other.ungrab("g", kCtrlAltShift);
    // Once the other client releases the grab, the same shortcut registers and fires.
    ASSERT_TRUE(service->register_shortcut(shortcut).has_value());
    EXPECT_EQ(presses_after("ctrl+alt+shift+g").size(), 1u);
}

TEST_F(Hotkeys, WorksFromAnotherThread) {
    const Shortcut shortcut{Shortcut::Alt | Shortcut::Shift, "Digit4"};
    // This thread keeps pumping the loop while it polls the future with a zero wait, instead of
    // blocking in get(), so work that the call queues to the loop can run.
    auto registered = std::async(std::launch::async, [&] { return service->register_shortcut(shortcut); });
    ASSERT_TRUE(
        test::pump_until([&] { return registered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    ASSERT_TRUE(registered.get().has_value());
    EXPECT_EQ(presses_after("alt+shift+4").size(), 1u);

    auto unregistered = std::async(std::launch::async, [&] { return service->unregister_shortcut(shortcut); });
    ASSERT_TRUE(
        test::pump_until([&] { return unregistered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(unregistered.get().has_value());
}

TEST_F(Hotkeys, CombinationsTheKeymapCannotDeliverAreUnusable) {
    // Not one of the accepted key names; F1 to F12 with Ctrl and Alt give the console switches,
    // which the X server keeps, and the function keys' key type does not look at Super.
    constexpr unsigned kCtrlAlt = Shortcut::Control | Shortcut::Alt;
    for (const Shortcut& shortcut :
         {Shortcut{kCtrlAlt, "Space"}, Shortcut{kCtrlAlt, "F5"}, Shortcut{kCtrlAlt, "F1"},
          Shortcut{kCtrlAlt | Shortcut::Super, "F1"}, Shortcut{kCtrlAlt | Shortcut::Super, "F12"}}) {
        SCOPED_TRACE(keybinder_accelerator(shortcut) + " " + shortcut.code);
        const auto refused = service->register_shortcut(shortcut);
        // Each of the five is refused as Unusable and is not recorded.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), HotkeyRefusal::Unusable);
        EXPECT_FALSE(service->is_registered(shortcut));
    }
    // With one more modifier F5 is an ordinary key.
    EXPECT_TRUE(service->register_shortcut({kCtrlAltShift, "F5"}).has_value());

    // The usual keymap gives F13 no key, until a keymap change does.
    const Shortcut f13{kCtrlAltShift, "F13"};
    // A precondition on this display; the test cannot show the keymap change if F13 is already
    // mapped.
    ASSERT_FALSE(keymap_has(GDK_KEY_F13)) << "this display's keymap already has F13";
    const auto refused = service->register_shortcut(f13);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HotkeyRefusal::Unusable);

    test::OtherXClient other;
    // The destructor unmaps the spare key even when a later ASSERT ends the test early.
    struct Mapped {
        test::OtherXClient& client;
        int code;
        ~Mapped() { client.unmap_key(code); }
    } mapped{other, other.map_spare_key("F13")};
    // Code 0 means no spare key could be given F13.
    ASSERT_NE(mapped.code, 0);
    // Waits until GDK's keymap has seen the change before registering.
    ASSERT_TRUE(test::pump_until([] { return keymap_has(GDK_KEY_F13); }));
    ASSERT_TRUE(service->register_shortcut(f13).has_value());
    EXPECT_EQ(presses_after("ctrl+alt+shift+F13").size(), 1u);
    ASSERT_TRUE(service->unregister_shortcut(f13).has_value());
}

TEST_F(Hotkeys, GrabsAreGivenBackOnUnregisterAndWithTheService) {
    const Shortcut f{kCtrlAltShift, "KeyF"};
    const Shortcut g{kCtrlAltShift, "KeyG"};
    ASSERT_TRUE(service->register_shortcut(f).has_value());
    ASSERT_TRUE(service->register_shortcut(g).has_value());
    {
        test::OtherXClient other;
        // The service still holds the grab, so the other client's grab fails.
        EXPECT_FALSE(other.grab("f", kCtrlAltShift)) << "held by the service";
    }
    ASSERT_TRUE(service->unregister_shortcut(f).has_value());
    {
        test::OtherXClient other;
        EXPECT_TRUE(other.grab("f", kCtrlAltShift));
    }
    // Destroying the service releases the grabs still held, here the one for g.
    service.reset();
    test::OtherXClient other;
    EXPECT_TRUE(other.grab("g", kCtrlAltShift));
}

}  // namespace
}  // namespace quilby
