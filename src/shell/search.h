// The site's item search address from what the user typed in the search box.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilby {

// Controls dropped, white-space runs collapsed to one blank, 80 scalar values kept,
// percent-encoded except ASCII letters and digits; nullopt when nothing is left.
std::optional<std::string> encoded_search_text(std::string_view text);

}  // namespace quilby
