# The page table: every file of ui/ compressed into the program, with the scripts' CSP hashes.
add_executable(quilby_page_table ${PROJECT_SOURCE_DIR}/tools/page_table.cpp)
target_compile_options(quilby_page_table PRIVATE ${QUILBY_WARNINGS})
target_link_libraries(quilby_page_table PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE QUILBY_PAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(QUILBY_PAGE_TABLE ${CMAKE_BINARY_DIR}/generated/page_table.cpp)
add_custom_command(
  OUTPUT ${QUILBY_PAGE_TABLE}
  COMMAND quilby_page_table ${PROJECT_SOURCE_DIR}/ui ${QUILBY_PAGE_TABLE}
  DEPENDS quilby_page_table ${QUILBY_PAGE_FILES}
  COMMENT "Compressing the pages of ui/"
  VERBATIM)

# The platform library is defined after the cmake/ fragments are read.
cmake_language(EVAL CODE
  "cmake_language(DEFER CALL target_sources quilby_platform PRIVATE [[${QUILBY_PAGE_TABLE}]])")
