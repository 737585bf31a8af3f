/*
 * Turns what the user typed into the encoded query text of the site's search address, or nothing
 * when no text remains.
 */
#include "shell/search.h"

#include <cstddef>

#include "core/text.h"

namespace quilby {

// Two passes: the first drops C0 and C1 controls and collapses white space, the second keeps 80
// scalar values. "  ab \t cd  " becomes "ab cd".
std::optional<std::string> encoded_search_text(std::string_view typed) {
    // Controls go first, so a tab between two words joins them.
    std::string collapsed;
    bool pending_blank = false;
    text::for_each_scalar(typed, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return;
        if (text::is_white_space(c)) {
            // Set only after something was kept, and written only before a later kept character,
            // so leading and trailing white space leave no blank.
            pending_blank = !collapsed.empty();
            return;
        }
        if (pending_blank) collapsed += ' ';
        pending_blank = false;
        text::append_utf8(collapsed, c);
    });
    std::string kept;
    std::size_t count = 0;
    text::for_each_scalar(collapsed, [&](char32_t c, std::size_t, std::size_t) {
        if (count++ < 80) text::append_utf8(kept, c);
    });
    if (kept.empty()) return std::nullopt;
    return text::percent_encode_alnum(kept);
}

}  // namespace quilby
