# The root certificates the program trusts: the Debian CA bundle, embedded at build time so
# that no system path is read at run time.
set(QUILBY_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "PEM bundle of trusted root certificates")
if(NOT EXISTS ${QUILBY_CA_BUNDLE})
  message(FATAL_ERROR "No CA bundle at ${QUILBY_CA_BUNDLE} (install ca-certificates)")
endif()
set(QUILBY_CA_BUNDLE_CPP ${CMAKE_BINARY_DIR}/generated/ca_bundle.cpp)
add_custom_command(
  OUTPUT ${QUILBY_CA_BUNDLE_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QUILBY_CA_BUNDLE} -DOUTPUT=${QUILBY_CA_BUNDLE_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/tools/embed_ca_bundle.cmake
  DEPENDS ${QUILBY_CA_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/tools/embed_ca_bundle.cmake
  COMMENT "Embedding the root certificates"
  VERBATIM)
target_sources(quilby_core PRIVATE ${QUILBY_CA_BUNDLE_CPP})
