// A key combination as the global-hotkey service registers it.
#pragma once

#include <string>

namespace quilby {

struct Shortcut {
    enum Modifier : unsigned { Shift = 1, Control = 2, Alt = 4, Super = 8 };
    unsigned modifiers = 0;
    std::string code;  // the key's code name as in a combination text: "KeyF", "Digit1", "F13", "Space", ...

    bool operator==(const Shortcut&) const = default;
};

// Why the global-hotkey service did not register a shortcut.
enum class HotkeyRefusal {
    Unusable,  // this computer cannot deliver the combination (its keymap, or a display without grabs)
    Taken,     // another program holds it
};

}  // namespace quilby
