# Benchmarks: every bench/*.cpp is one program, linked like the tests (they use the fake site).
# Build them in a Release tree, e.g. cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release.
if(QUILBY_TESTS)
  file(GLOB QUILBY_BENCHES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(source ${QUILBY_BENCHES})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE ${QUILBY_WARNINGS})
    target_link_libraries(${name} PRIVATE quilby_core quilby_test_support)
  endforeach()
endif()
