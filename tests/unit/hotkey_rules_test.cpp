/*
 * Checks the hotkey rules: check_hotkey_keys turns free-form text into one normal form or refuses
 * it with one of five fixed messages. effective_hotkey_keys and effective_hotkey fall back to
 * Control+Alt+Shift+KeyF when the stored text is absent or refused. parse_shortcut reads only
 * normal forms into a Shortcut made of modifier bits and a key name. Each accepted form is fed
 * back through both check_hotkey_keys and parse_shortcut, so the checker's output and the parser's
 * input stay in step.
 */
#include "hotkey/hotkey_rules.h"

#include <gtest/gtest.h>

namespace quilby {
namespace {

// These texts must match the checker's messages byte for byte, since each refused case compares
// against one of them.
const std::string kUnusable = "Use a letter, a number or a function key, with Ctrl, Alt or Shift held down.";
const std::string kNoKey = "Hold the modifier keys and press a letter, a number or a function key.";
const std::string kTwo =
    "Hold at least two of Ctrl, Alt and Shift, so it cannot clash with typing or a single shortcut.";
const std::string kCtrlAlt = "Ctrl and Alt together type symbols on some keyboards. Add Shift, or use a function key.";
const std::string kReserved =
    "Windows, macOS, browsers or other common programs already use that combination. Choose another.";

TEST(CheckHotkeyKeys, AcceptsAndNormalises) {
    struct Case {
        std::string in, normal;
    };
    // The normal form names the modifiers Control, Alt, Shift and Super in that order, then the
    // key; Ctrl, Option, Cmd, Meta and Command map onto them, repeats merge, empty parts between
    // plus signs are dropped, and spaces around parts are trimmed.
    const Case cases[] = {
        {"Control+Alt+Shift+KeyF", "Control+Alt+Shift+KeyF"},
        {"KeyF+Shift+Alt+Ctrl", "Control+Alt+Shift+KeyF"},
        {"Ctrl+Option+Shift+Digit7", "Control+Alt+Shift+Digit7"},
        {"Cmd+Shift+KeyX", "Shift+Super+KeyX"},
        {"Ctrl+Alt+F5", "Control+Alt+F5"},
        {"Ctrl+Alt+Super+KeyF", "Control+Alt+Super+KeyF"},
        {"Shift+Super+KeyA", "Shift+Super+KeyA"},
        {"Ctrl+Shift+KeyX", "Control+Shift+KeyX"},
        {"Meta+Command+Alt+Digit0", "Alt+Super+Digit0"},
        {"Ctrl+Shift+F7", "Control+Shift+F7"},
        {"Ctrl+Shift+F12", "Control+Shift+F12"},
        {"Ctrl+Shift+F24", "Control+Shift+F24"},
        {"Control++Alt+Shift+KeyF", "Control+Alt+Shift+KeyF"},
        {"+Control+Alt+Shift+KeyF+", "Control+Alt+Shift+KeyF"},
        {" Control + Alt\t+ Shift +KeyF ", "Control+Alt+Shift+KeyF"},
        // full-width (U+3000) and no-break (U+00A0) spaces around the parts
        {"\xE3\x80\x80"
         "Control\xC2\xA0+\xC2\xA0"
         "Alt+\xE3\x80\x80Shift+KeyF\xE3\x80\x80",
         "Control+Alt+Shift+KeyF"},
    };
    for (const Case& c : cases) {
        const auto result = check_hotkey_keys(c.in);
        // The text after the assertion is built only when it fails, so error() is read only for a
        // refused input.
        ASSERT_TRUE(result.has_value()) << c.in << ": " << result.error();
        EXPECT_EQ(*result, c.normal) << c.in;
        // The normal form of a normal form is itself, and the hotkey service can parse it.
        EXPECT_EQ(check_hotkey_keys(c.normal), c.normal);
        EXPECT_TRUE(parse_shortcut(c.normal).has_value()) << c.normal;
    }
}

TEST(CheckHotkeyKeys, RefusesWithItsMessages) {
    struct Case {
        std::string in;
        const std::string& message;
    };
    // Ctrl and Alt with a letter or digit is refused, yet the same pair passes with a function key
    // or with Super added. Ctrl+Control+KeyQ merges to a single modifier, so it fails the
    // two-modifier rule. Names are case-sensitive, function keys run from F1 to F24 with no
    // leading zero, and a second key, Space, Escape, Tab, Delete or a numpad key is unusable.
    const Case cases[] = {
        {"Ctrl+Alt+KeyF", kCtrlAlt},
        {"Control+Alt+KeyS", kCtrlAlt},
        {"Alt+Ctrl+Digit1", kCtrlAlt},
        {"Shift+Super+Digit3", kReserved},
        {"Ctrl+Shift+KeyF", kReserved},
        {"Ctrl+Alt+F12", kReserved},
        {"Control+Shift+KeyT", kReserved},
        {"Command+Ctrl+KeyF", kReserved},  // last of the list
        {"Ctrl+Shift+Escape", kUnusable},
        {"Control+Alt+Delete", kUnusable},
        {"Alt+Shift+Tab", kUnusable},
        {"Ctrl+Shift+Space", kUnusable},
        {"Ctrl+Shift+Numpad5", kUnusable},
        {"Ctrl+Control+KeyQ", kTwo},
        {"KeyQ", kTwo},
        {"Shift+F5", kTwo},
        {"Ctrl+Shift", kNoKey},
        {"", kNoKey},
        {"   ", kNoKey},
        {"+++", kNoKey},
        {"Ctrl+Shift+KeyA+KeyB", kUnusable},
        {"ctrl+shift+keya", kUnusable},
        {"Ctrl+Shift+Keya", kUnusable},
        {"Ctrl+Shift+KeyAB", kUnusable},
        {"Ctrl+Shift+Digit10", kUnusable},
        {"Ctrl+Shift+F", kUnusable},
        {"Ctrl+Shift+F0", kUnusable},
        {"Ctrl+Shift+F00", kUnusable},
        {"Ctrl+Shift+F01", kUnusable},
        {"Ctrl+Shift+F007", kUnusable},
        {"Ctrl+Shift+F25", kUnusable},
        {"Ctrl+Shift+F100", kUnusable},
        {"Ctrl+Shift+F256", kUnusable},
        {"Ctrl+Shift+F-1", kUnusable},
        {"Ctrl+Shift+f5", kUnusable},
        {"SHIFT+Ctrl+KeyA", kUnusable},
        {"Foo+Ctrl", kUnusable},  // judged left to right before the missing key
        {"Ctrl+Shift+Key\xFF", kUnusable},
    };
    for (const Case& c : cases) {
        const auto result = check_hotkey_keys(c.in);
        // result is dereferenced in the message only when the assertion fails, that is, only when
        // it did hold a value.
        ASSERT_FALSE(result.has_value()) << c.in << " gave " << *result;
        EXPECT_EQ(result.error(), c.message) << c.in;
    }
}

TEST(EffectiveHotkey, FallsBackToTheDefault) {
    // The default: Control, Alt and Shift with KeyF.
    const Shortcut fallback{Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "KeyF"};
    // No stored text, a reserved combination, a Ctrl+Alt letter and unreadable text all end at the
    // default.
    for (const std::optional<std::string>& stored :
         {std::optional<std::string>{}, std::optional<std::string>{"Control+Shift+KeyT"},
          std::optional<std::string>{"Ctrl+Alt+KeyQ"}, std::optional<std::string>{"nonsense"}}) {
        EXPECT_EQ(effective_hotkey_keys(stored), "Control+Alt+Shift+KeyF");
        EXPECT_EQ(effective_hotkey(stored), fallback);
    }
    // Stored text need not be in normal form: it is normalised before use, so Ctrl becomes
    // Control.
    const std::optional<std::string> hand_written = "Ctrl+Alt+Shift+KeyG";
    EXPECT_EQ(effective_hotkey_keys(hand_written), "Control+Alt+Shift+KeyG");
    EXPECT_EQ(effective_hotkey(hand_written), (Shortcut{Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "KeyG"}));
    EXPECT_EQ(effective_hotkey(std::optional<std::string>{"Cmd+Shift+F13"}),
              (Shortcut{Shortcut::Shift | Shortcut::Super, "F13"}));
}

TEST(ParseShortcut, TakesOnlyNormalForms) {
    EXPECT_EQ(parse_shortcut("Control+Alt+Shift+Super+Digit9"),
              (Shortcut{Shortcut::Control | Shortcut::Alt | Shortcut::Shift | Shortcut::Super, "Digit9"}));
    EXPECT_EQ(parse_shortcut("KeyZ"), (Shortcut{0, "KeyZ"}));
    EXPECT_EQ(parse_shortcut("Alt+F24"), (Shortcut{Shortcut::Alt, "F24"}));
    // Anything that check_hotkey_keys would accept only after rewriting it, such as aliases, wrong
    // order, repeats, spaces or lowercase, is refused here.
    for (const char* text : {"", "Control+", "+KeyF", "Ctrl+Alt+KeyF", "Alt+Control+KeyF", "Control+Control+KeyF",
                             "control+KeyF", " Control+KeyF", "Control+KeyF ", "Control++KeyF", "Control+Space",
                             "Control+F25", "Control+KeyF+KeyG", "Control+Alt", "Shift+Super+keyf"}) {
        EXPECT_FALSE(parse_shortcut(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace quilby
