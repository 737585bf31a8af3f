// The application icons, embedded from icons/ at build time.
#pragma once

#include <span>

namespace quilby::icons {

extern const std::span<const unsigned char> png_32;   // icons/32x32.png
extern const std::span<const unsigned char> png_128;  // icons/128x128.png
extern const std::span<const unsigned char> png_256;  // icons/128x128@2x.png

}  // namespace quilby::icons
