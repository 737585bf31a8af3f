# Embeds the PNG icons of icons/ as byte arrays for the window and tray icons
# (src/platform/icons.h). Regenerated when a PNG changes.
set(QUILBY_ICON_FILES
  png_32 ${PROJECT_SOURCE_DIR}/icons/32x32.png
  png_128 ${PROJECT_SOURCE_DIR}/icons/128x128.png
  png_256 ${PROJECT_SOURCE_DIR}/icons/128x128@2x.png)

set(quilby_icons_text "// Generated from icons/ by cmake/icons.cmake.\n#include \"platform/icons.h\"\n\nnamespace quilby::icons {\nnamespace {\n")
set(quilby_icons_spans "")
list(LENGTH QUILBY_ICON_FILES quilby_icons_count)
math(EXPR quilby_icons_last "${quilby_icons_count} - 1")
foreach(index RANGE 0 ${quilby_icons_last} 2)
  math(EXPR file_index "${index} + 1")
  list(GET QUILBY_ICON_FILES ${index} name)
  list(GET QUILBY_ICON_FILES ${file_index} file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND quilby_icons_text "const unsigned char ${name}_bytes[] = {\n    ${bytes}\n};\n")
  string(APPEND quilby_icons_spans "const std::span<const unsigned char> ${name}(${name}_bytes);\n")
endforeach()
string(APPEND quilby_icons_text "}  // namespace\n\n${quilby_icons_spans}\n}  // namespace quilby::icons\n")

file(WRITE ${CMAKE_BINARY_DIR}/generated/icons.cpp.new "${quilby_icons_text}")
configure_file(${CMAKE_BINARY_DIR}/generated/icons.cpp.new ${CMAKE_BINARY_DIR}/generated/icons.cpp COPYONLY)
target_sources(quilby_core PRIVATE ${CMAKE_BINARY_DIR}/generated/icons.cpp)
