# Run at install time (cmake/package.cmake): writes the menu entry with Exec naming the program
# at its installed place, and installs it. Prefix and DESTDIR are those of this install.
cmake_path(ABSOLUTE_PATH QUILBY_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE bindir)
set(program "${bindir}/quilby-sync")
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
endif()

# An Exec argument with a reserved character is quoted, and inside the quotes " ` $ \ take a
# backslash. Then the value escapes of every desktop-entry string apply, and % doubles.
set(QUILBY_EXEC "${program}")
if(QUILBY_EXEC MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" QUILBY_EXEC "${QUILBY_EXEC}")
  set(QUILBY_EXEC "\"${QUILBY_EXEC}\"")
endif()
string(REPLACE "\\" "\\\\" QUILBY_EXEC "${QUILBY_EXEC}")
string(REPLACE "%" "%%" QUILBY_EXEC "${QUILBY_EXEC}")

configure_file("${QUILBY_DESKTOP_TEMPLATE}" "${QUILBY_DESKTOP_WORK}" @ONLY)
cmake_path(ABSOLUTE_PATH QUILBY_APPLICATIONS_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE applications)
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${QUILBY_DESKTOP_WORK}")
