// The search hotkey's key combination: the user's check, the combination in force, and the
// shortcut value that the global-hotkey service registers. Pure rules on texts, below the
// settings and the status that use them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shortcut.h"

namespace quilby {

inline constexpr std::string_view kDefaultHotkeyKeys = "Control+Alt+Shift+KeyF";

// The normal form ("Control+Alt+Shift+KeyF"), or the fixed message that refuses the combination.
std::expected<std::string, std::string> check_hotkey_keys(std::string_view keys);

// The settings' stored hotkey_keys in normal form when accepted, else the default combination.
std::string effective_hotkey_keys(const std::optional<std::string>& stored_keys);
// effective_hotkey_keys as a shortcut; Control+Alt+Shift+KeyF when it cannot be parsed.
Shortcut effective_hotkey(const std::optional<std::string>& stored_keys);

// The global-hotkey service's parser: accepts a combination in normal form (modifiers each
// once in the order Control, Alt, Shift, Super, then one key name) and nothing else.
std::optional<Shortcut> parse_shortcut(std::string_view text);

}  // namespace quilby
