# Precompiled headers: the standard library and Boost parts that nearly
# every file includes, compiled once and reused by every target (their flags
# match: same build type, no definitions that these headers test).
set(ZORVIK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <expected> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
  <string> <string_view> <tuple> <unordered_map> <utility> <vector>
  <boost/describe.hpp> <boost/mp11/algorithm.hpp> <boost/json/fwd.hpp>)
add_library(zorvik_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_precompile_headers(zorvik_pch PRIVATE ${ZORVIK_PCH_HEADERS})

# zorvik_library(<name> SOURCES ... [DEPS ...])
# One folder under src/ = one library target zorvik_<name>; DEPS are its
# public dependencies, so the layering is spelled out here; the linker and
# the include check (cmake/library_includes.cmake) hold the files to it.
#
# With ZORVIK_UNINSTRUMENTED_FROM (a Check build folder of the same tree,
# already built), only the libraries of ZORVIK_INSTRUMENTED are compiled
# here; every other one is the archive of that folder, so a sanitizer build
# of the frame's tests compiles the frame and links the handler areas as
# they are (scripts/test.sh --sanitize=address,undefined --frame).
set(ZORVIK_UNINSTRUMENTED_FROM "" CACHE PATH
  "Check build folder whose archives stand in for the libraries outside ZORVIK_INSTRUMENTED")
set(ZORVIK_INSTRUMENTED base json worker db http middleware app CACHE STRING
  "Libraries compiled in this folder when ZORVIK_UNINSTRUMENTED_FROM is set")
function(zorvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH owned ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ZORVIK_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY ZORVIK_LIB_DIR_${name} ${owned})
  if(ZORVIK_UNINSTRUMENTED_FROM AND NOT name IN_LIST ZORVIK_INSTRUMENTED)
    file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(archive ${ZORVIK_UNINSTRUMENTED_FROM}/${rel}/libzorvik_${name}.a)
    # A target of the usual kind (the folders' own target_link_libraries
    # calls stay valid) whose code is the archive built there.
    add_library(zorvik_${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_include_directories(zorvik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zorvik_${name} PUBLIC ${archive} ${ARG_DEPS})
    return()
  endif()
  add_library(zorvik_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zorvik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvik_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(zorvik_${name} REUSE_FROM zorvik_pch)
endfunction()

# zorvik_test_pch(): the precompiled headers of the tests, the common set
# plus GoogleTest and Boost.JSON (built with GoogleTest's definitions, which
# its headers test).
function(zorvik_test_pch)
  add_library(zorvik_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(zorvik_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(zorvik_test_pch PRIVATE ${ZORVIK_PCH_HEADERS}
    <boost/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
  # The tests of the assembled app (DEPS zorvik_app) also get what their
  # fixtures (support/api_fixture.h, support/fleet_fixture.h) pull
  # in: about 2.4 of a typical handler test's 4.5 CPU-s went to these
  # declarations.
  add_library(zorvik_app_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(zorvik_app_test_pch PRIVATE zorvik_app zorvik_testsupport
    GTest::gtest GTest::gmock)
  target_precompile_headers(zorvik_app_test_pch PRIVATE ${ZORVIK_PCH_HEADERS}
    <boost/json.hpp> <gtest/gtest.h> <gmock/gmock.h>
    [["app/router.h"]] [["config/config.h"]] [["crypto/crypto.h"]] [["crypto/password.h"]]
    [["crypto/stored_token.h"]] [["db/pool.h"]] [["db/record.h"]] [["http/engine.h"]]
    [["middleware/auth.h"]] [["models/domains.h"]] [["models/hosting.h"]]
    [["models/migrate.h"]] [["models/servers.h"]] [["models/sites.h"]]
    [["services/services.h"]] [["worker/lifecycle.h"]]
    [["support/hosting.h"]] [["support/http_client.h"]] [["support/identity.h"]]
    [["support/log_capture.h"]] [["support/pg.h"]] [["support/stand_in_agent.h"]])
endfunction()

# zorvik_test(<name> SOURCES ... DEPS ... [LABELS unit|db|functional])
# The labels of the folder (ZORVIK_TEST_AREA_LABELS, set by tests/) come
# on top.
function(zorvik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zorvik_testsupport GTest::gmock GTest::gtest_main)
  if(zorvik_app IN_LIST ARG_DEPS)
    target_precompile_headers(${name} REUSE_FROM zorvik_app_test_pch)
  else()
    target_precompile_headers(${name} REUSE_FROM zorvik_test_pch)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${ARG_LABELS} ${ZORVIK_TEST_AREA_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  if("frame" IN_LIST ZORVIK_TEST_AREA_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZORVIK_FRAME_TESTS ${name})
  endif()
endfunction()
