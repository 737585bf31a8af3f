/*
 * Checks a hotkey combination the user typed and turns an accepted one into a normal form. It also
 * parses that normal form into the Shortcut that gets registered. check_hotkey_keys splits the
 * text on '+', accepts modifier aliases in any order plus one key name, and refuses with fixed
 * messages. The refusals are: no key, fewer than two modifiers, Ctrl+Alt with a key that is not a
 * function key, or a reserved combination. normal_form and the strict parse_shortcut both walk
 * kModifierOrder, so the text one writes is the text the other reads. The effective_* functions
 * fall back to the default combination when the stored text is missing or refused.
 */
#include "hotkey/hotkey_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "core/text.h"

namespace quilby {
namespace {

// Fixed refusal texts, returned verbatim as the error of check_hotkey_keys, one per failed rule.
constexpr std::string_view kUnusablePart =
    "Use a letter, a number or a function key, with Ctrl, Alt or Shift held down.";
constexpr std::string_view kNoKey = "Hold the modifier keys and press a letter, a number or a function key.";
constexpr std::string_view kTooFewModifiers =
    "Hold at least two of Ctrl, Alt and Shift, so it cannot clash with typing or a single shortcut.";
constexpr std::string_view kCtrlAlt =
    "Ctrl and Alt together type symbols on some keyboards. Add Shift, or use a function key.";
constexpr std::string_view kReserved =
    "Windows, macOS, browsers or other common programs already use that combination. Choose another.";

// Combinations that the system, browsers or common programs already use.
constexpr std::array<std::string_view, 35> kReservedCombinations = {
    "Control+Shift+KeyT", "Control+Shift+KeyN", "Control+Shift+KeyI", "Control+Shift+KeyJ", "Control+Shift+KeyC",
    "Control+Shift+KeyV", "Control+Shift+KeyB", "Control+Shift+KeyP", "Control+Shift+KeyW", "Control+Shift+KeyR",
    "Control+Shift+KeyZ", "Control+Shift+KeyS", "Control+Shift+KeyM", "Control+Shift+KeyD", "Control+Shift+KeyO",
    "Control+Shift+KeyF", "Control+Shift+KeyG", "Control+Shift+KeyE", "Control+Shift+KeyA", "Control+Shift+KeyL",
    "Control+Shift+KeyK", "Control+Shift+KeyH", "Control+Shift+KeyU", "Control+Alt+F12",    "Shift+Super+Digit3",
    "Shift+Super+Digit4", "Shift+Super+Digit5", "Shift+Super+KeyT",   "Shift+Super+KeyN",   "Shift+Super+KeyZ",
    "Shift+Super+KeyQ",   "Alt+Super+KeyD",     "Alt+Super+KeyW",     "Control+Super+KeyQ", "Control+Super+KeyF",
};

// Normal-form order and words.
struct ModifierName {
    unsigned bit;
    std::string_view word;
};
// Array order is the normal-form order. normal_form writes flags in this order and parse_shortcut
// demands it, so changing it changes which texts parse.
constexpr std::array<ModifierName, 4> kModifierOrder = {{
    {Shortcut::Control, "Control"},
    {Shortcut::Alt, "Alt"},
    {Shortcut::Shift, "Shift"},
    {Shortcut::Super, "Super"},
}};

// Maps each accepted spelling to one flag, case-sensitively, so "ctrl" is not a modifier. A result
// of 0 means not a modifier, which the caller's if tests as false.
unsigned modifier_of(std::string_view word) {
    if (word == "Ctrl" || word == "Control") return Shortcut::Control;
    if (word == "Alt" || word == "Option") return Shortcut::Alt;
    if (word == "Shift") return Shortcut::Shift;
    if (word == "Super" || word == "Cmd" || word == "Command" || word == "Meta") return Shortcut::Super;
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// F1 to F24: the rest must read as a u8 from 1 to 24 and must not start with "0".
bool is_function_key(std::string_view name) {
    if (!name.starts_with('F')) return false;
    const std::string_view rest = name.substr(1);
    if (rest.empty() || rest.front() == '0') return false;
    unsigned value = 0;
    for (char c : rest) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stops as soon as the number passes 255, so a long run of digits cannot overflow. "F999"
        // is refused at 999.
        if (value > UINT8_MAX) return false;
    }
    // A leading zero was already refused, so "F01" fails. "F12" gives 12 and passes, and "F25"
    // gives 25 and fails.
    return value >= 1 && value <= 24;
}

bool is_key_name(std::string_view name) {
    // KeyA to KeyZ in upper case only, Digit0 to Digit9, and anything else is tried as a function
    // key.
    if (name.size() == 4 && name.starts_with("Key")) return name[3] >= 'A' && name[3] <= 'Z';
    if (name.size() == 6 && name.starts_with("Digit")) return is_digit(name[5]);
    return is_function_key(name);
}

// Writes each set flag in table order followed by '+', then the key. Alt|Control with "KeyK" gives
// "Control+Alt+KeyK".
std::string normal_form(unsigned modifiers, std::string_view key) {
    std::string out;
    for (const ModifierName& m : kModifierOrder) {
        if (modifiers & m.bit) {
            out += m.word;
            out += '+';
        }
    }
    out += key;
    return out;
}

// Used only when the effective text does not parse. It matches kDefaultHotkeyKeys.
Shortcut default_shortcut() { return Shortcut{Shortcut::Control | Shortcut::Alt | Shortcut::Shift, "KeyF"}; }

}  // namespace

std::expected<std::string, std::string> check_hotkey_keys(std::string_view keys) {
    unsigned modifiers = 0;
    std::optional<std::string_view> key;
    std::size_t start = 0;
    // The test uses <= so that the part after the last '+', or the whole text when there is none,
    // is also read. Empty parts from "++" or a trailing '+' are skipped. " Shift + Ctrl + F5"
    // reads as "Shift", "Ctrl", "F5".
    while (start <= keys.size()) {
        std::size_t end = keys.find('+', start);
        if (end == std::string_view::npos) end = keys.size();
        const std::string_view part = text::trim(keys.substr(start, end - start));
        start = end + 1;
        if (part.empty()) continue;
        // A repeated modifier just sets its flag again. A second key name is refused as unusable
        // rather than replacing the first.
        if (const unsigned m = modifier_of(part)) {
            modifiers |= m;
        } else if (!key && is_key_name(part)) {
            key = part;
        } else {
            return std::unexpected(std::string(kUnusablePart));
        }
    }
    if (!key) return std::unexpected(std::string(kNoKey));
    // Counts distinct flags, so "Ctrl+Control+KeyA" has one modifier and is refused.
    if (std::popcount(modifiers) < 2) return std::unexpected(std::string(kTooFewModifiers));
    const bool ctrl_alt_only = (modifiers & Shortcut::Control) && (modifiers & Shortcut::Alt) &&
                               !(modifiers & (Shortcut::Shift | Shortcut::Super));
    // starts_with('F') is enough because is_key_name let through only Key*, Digit* or F1 to F24.
    if (ctrl_alt_only && !key->starts_with('F')) return std::unexpected(std::string(kCtrlAlt));
    std::string normal = normal_form(modifiers, *key);
    // The reserved check runs on the normal form, so aliases and order cannot get past it.
    // "Shift+Ctrl+KeyT" becomes "Control+Shift+KeyT", which is listed.
    if (std::ranges::find(kReservedCombinations, normal) != kReservedCombinations.end()) {
        return std::unexpected(std::string(kReserved));
    }
    return normal;
}

std::string effective_hotkey_keys(const std::optional<std::string>& stored_keys) {
    if (stored_keys) {
        // A stored text that is now refused falls back to the default, the same as a missing one.
        if (auto normal = check_hotkey_keys(*stored_keys)) return std::move(*normal);
    }
    return std::string(kDefaultHotkeyKeys);
}

Shortcut effective_hotkey(const std::optional<std::string>& stored_keys) {
    // The text is either a normal form or the default, both built from kModifierOrder and a
    // checked key name. value_or covers a parse failure all the same.
    return parse_shortcut(effective_hotkey_keys(stored_keys)).value_or(default_shortcut());
}

std::optional<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut shortcut;
    std::size_t next_modifier = 0;  // modifiers must come in normal-form order, each once
    while (true) {
        const std::size_t plus = text.find('+');
        if (plus == std::string_view::npos) break;
        const std::string_view word = text.substr(0, plus);
        text.remove_prefix(plus + 1);
        // Scans forward from the last matched modifier, so a word that is out of order or repeated
        // runs off the end. "Alt+Control+KeyF" matches Alt at index 1, finds no Control after it,
        // and fails.
        while (next_modifier < kModifierOrder.size() && kModifierOrder[next_modifier].word != word) {
            ++next_modifier;
        }
        if (next_modifier == kModifierOrder.size()) return std::nullopt;
        shortcut.modifiers |= kModifierOrder[next_modifier++].bit;
    }
    // Text without any '+', such as "KeyF", parses with no modifiers.
    if (!is_key_name(text)) return std::nullopt;
    shortcut.code = std::string(text);
    return shortcut;
}

}  // namespace quilby
