# zorvik_library(<name> SOURCES ... [DEPS ...])
# One folder under src/ = one library target zorvik_<name>; DEPS are its
# public dependencies, so the layering is spelled out here and enforced by
# the linker.
function(zorvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zorvik_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zorvik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvik_${name} PUBLIC ${ARG_DEPS})
endfunction()

# zorvik_test(<name> SOURCES ... DEPS ... [LABELS unit|db|functional])
function(zorvik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zorvik_testsupport GTest::gmock GTest::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()
