# The root certificates the program trusts, embedded at build time so that no system path is
# read at run time: Mozilla's set as Debian's ca-certificates ships it, one file per root. Never
# the machine's merged bundle, which also holds every CA added under
# /usr/local/share/ca-certificates, and which everyone who installs the package would then trust.
set(QUILBY_MOZILLA_ROOTS /usr/share/ca-certificates/mozilla)
set(QUILBY_CA_BUNDLE_HELP "PEM bundle to embed instead of the Mozilla roots of ${QUILBY_MOZILLA_ROOTS}")
# Build folders made before kept the merged bundle as their value: it was the default, not a choice.
get_property(QUILBY_CA_BUNDLE_CACHED_HELP CACHE QUILBY_CA_BUNDLE PROPERTY HELPSTRING)
if(QUILBY_CA_BUNDLE STREQUAL "/etc/ssl/certs/ca-certificates.crt" AND
   QUILBY_CA_BUNDLE_CACHED_HELP STREQUAL "PEM bundle of trusted root certificates")
  set(QUILBY_CA_BUNDLE "" CACHE FILEPATH "${QUILBY_CA_BUNDLE_HELP}" FORCE)
endif()
set(QUILBY_CA_BUNDLE "" CACHE FILEPATH "${QUILBY_CA_BUNDLE_HELP}")

if(QUILBY_CA_BUNDLE)
  if(NOT EXISTS ${QUILBY_CA_BUNDLE})
    message(FATAL_ERROR "No CA bundle at ${QUILBY_CA_BUNDLE}")
  endif()
  set(QUILBY_CA_FILES ${QUILBY_CA_BUNDLE})
else()
  # A root added or removed by an update of ca-certificates configures the build again.
  file(GLOB QUILBY_CA_FILES CONFIGURE_DEPENDS ${QUILBY_MOZILLA_ROOTS}/*.crt)
  if(NOT QUILBY_CA_FILES)
    message(FATAL_ERROR "No root certificates in ${QUILBY_MOZILLA_ROOTS} (install ca-certificates)")
  endif()
  # Byte order, so that the same roots always make the same program.
  list(SORT QUILBY_CA_FILES COMPARE STRING)
endif()

# The list of files, rewritten only when it changes, so that a changed set embeds again.
set(QUILBY_CA_LIST ${CMAKE_BINARY_DIR}/generated/ca_bundle.files)
list(JOIN QUILBY_CA_FILES "\n" QUILBY_CA_LIST_TEXT)
file(CONFIGURE OUTPUT ${QUILBY_CA_LIST} CONTENT "${QUILBY_CA_LIST_TEXT}\n" @ONLY)

set(QUILBY_CA_BUNDLE_CPP ${CMAKE_BINARY_DIR}/generated/ca_bundle.cpp)
add_custom_command(
  OUTPUT ${QUILBY_CA_BUNDLE_CPP}
  COMMAND ${CMAKE_COMMAND} -DLIST=${QUILBY_CA_LIST} -DOUTPUT=${QUILBY_CA_BUNDLE_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/tools/embed_ca_bundle.cmake
  DEPENDS ${QUILBY_CA_LIST} ${QUILBY_CA_FILES} ${CMAKE_CURRENT_LIST_DIR}/tools/embed_ca_bundle.cmake
  COMMENT "Embedding the root certificates"
  VERBATIM)
target_sources(quilby_core PRIVATE ${QUILBY_CA_BUNDLE_CPP})
