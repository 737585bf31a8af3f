# Run with cmake -P: writes the PEM files named in LIST (one a line), joined in that order, as
# one C++ array into OUTPUT.
file(STRINGS ${LIST} inputs ENCODING UTF-8)
set(hex "")
foreach(input ${inputs})
  file(READ ${input} part HEX)
  string(APPEND hex "${part}")
  # A file without a final line end would run its last line into the next file's first.
  if(NOT part STREQUAL "" AND NOT part MATCHES "0a$")
    string(APPEND hex "0a")
  endif()
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from the root certificates listed in ${LIST}; do not edit.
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
