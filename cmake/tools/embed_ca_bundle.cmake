# Run with cmake -P: writes INPUT's bytes as a C++ array into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
#include <cstddef>
namespace quilby::site {
extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;
const unsigned char kCaBundle[] = {
${bytes}};
const std::size_t kCaBundleSize = ${size};
}  // namespace quilby::site
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
