// GTK must read every accelerator text we hand to the hotkey grabber as the same key and modifiers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "hotkey/hotkey_rules.h"
#include "platform/gtk/hotkeys.h"

namespace quilby {
namespace {

// Ties each Shortcut modifier bit to its GDK mask and to the word that parse_shortcut reads.
struct Modifier {
    unsigned bit;
    guint gdk;
    const char* word;
};
const Modifier kModifiers[] = {
    {Shortcut::Control, GDK_CONTROL_MASK, "Control+"},
    {Shortcut::Alt, GDK_MOD1_MASK, "Alt+"},
    {Shortcut::Shift, GDK_SHIFT_MASK, "Shift+"},
    {Shortcut::Super, GDK_SUPER_MASK, "Super+"},
};

TEST(KeybinderAccelerator, WritesGtkAcceleratorText) {
    struct Case {
        Shortcut shortcut;
        std::string accel;
    };
    // The text always lists modifiers as Control, Alt, Shift, Super, whatever the order of the
    // bits (Super|Control gives "<Control><Super>F24"), and letters become lower case; Space, F0,
    // F01, F25 and F1x give an empty string.
    const Case cases[] = {
        {{Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "KeyF"}, "<Control><Alt><Shift>f"},
        {{Shortcut::Shift | Shortcut::Super, "Digit4"}, "<Shift><Super>4"},
        {{Shortcut::Control | Shortcut::Alt, "F5"}, "<Control><Alt>F5"},
        {{Shortcut::Super | Shortcut::Control, "F24"}, "<Control><Super>F24"},
        {{0, "KeyA"}, "a"},
        {{Shortcut::Control, "Space"}, ""},
        {{Shortcut::Control, "F0"}, ""},
        {{Shortcut::Control, "F01"}, ""},
        {{Shortcut::Control, "F25"}, ""},
        {{Shortcut::Control, "F1x"}, ""},
    };
    // The key code is printed with any failure, to name the case.
    for (const Case& c : cases) EXPECT_EQ(keybinder_accelerator(c.shortcut), c.accel) << c.shortcut.code;
}

// 26 letters, 10 digits and 24 function keys, each tried with every set of the four modifiers.
TEST(KeybinderAccelerator, GtkParsesEveryKeyWithEveryModifierSet) {
    struct Key {
        std::string code;
        guint keyval;
    };
    std::vector<Key> keys;
    for (char c = 'A'; c <= 'Z'; ++c) {
        // The lower-case keysym is expected, since GTK reads "f" as lower case.
        keys.push_back({std::string("Key") + c, gdk_unicode_to_keyval(static_cast<guint32>(c - 'A' + 'a'))});
    }
    for (char c = '0'; c <= '9'; ++c) keys.push_back({std::string("Digit") + c, gdk_unicode_to_keyval(c)});
    // This relies on the keysyms F1 to F24 being consecutive.
    for (guint n = 1; n <= 24; ++n) keys.push_back({"F" + std::to_string(n), GDK_KEY_F1 + n - 1});

    // The set bits of each value choose the modifiers, adding their masks and words; the Control
    // and Shift bits together give "Control+Shift+".
    for (unsigned modifiers = 0; modifiers < 16; ++modifiers) {
        guint expected_mods = 0;
        std::string normal;
        for (const Modifier& m : kModifiers) {
            if (!(modifiers & m.bit)) continue;
            expected_mods |= m.gdk;
            normal += m.word;
        }
        for (const Key& key : keys) {
            // Text such as "Control+Shift+KeyF" goes through parse_shortcut first, so the parser
            // and the writer are tested together.
            const auto shortcut = parse_shortcut(normal + key.code);
            ASSERT_TRUE(shortcut.has_value()) << normal << key.code;
            const std::string accel = keybinder_accelerator(*shortcut);
            guint keyval = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
            EXPECT_EQ(keyval, key.keyval) << accel;
            EXPECT_EQ(static_cast<guint>(mods), expected_mods) << accel;
        }
    }
}

}  // namespace
}  // namespace quilby
