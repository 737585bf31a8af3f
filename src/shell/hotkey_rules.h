// The search hotkey's key combination: the user's check, the combination in force, and the
// shortcut value that the global-hotkey service registers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shortcut.h"
#include "sync/settings.h"

namespace quilby {

inline constexpr std::string_view kDefaultHotkeyKeys = "Control+Alt+Shift+KeyF";

// The normal form ("Control+Alt+Shift+KeyF"), or the fixed message that refuses the combination.
std::expected<std::string, std::string> check_hotkey_keys(std::string_view keys);

// The stored hotkey_keys in normal form when accepted, else the default combination.
std::string effective_hotkey_keys(const Config& settings);
// effective_hotkey_keys as a shortcut; Control+Alt+Shift+KeyF when it cannot be parsed.
Shortcut effective_hotkey(const Config& settings);

// The global-hotkey service's parser: accepts a combination in normal form (modifiers each
// once in the order Control, Alt, Shift, Super, then one key name) and nothing else.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// The accelerator text of gtk_accelerator_parse and keybinder, e.g. "<Control><Alt><Shift>f".
// Empty for a key code outside KeyA-KeyZ, Digit0-Digit9 and F1-F24.
std::string keybinder_accelerator(const Shortcut& shortcut);

}  // namespace quilby
