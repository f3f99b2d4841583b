include(CMakeParseArguments)

# quarn_add_subdirectories(DIR...): adds DIR if it has a CMakeLists.txt; otherwise adds each
# direct child folder of DIR that has one (so module folders need no registration).
function(quarn_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    if(EXISTS ${abs}/CMakeLists.txt)
      add_subdirectory(${dir})
    elseif(IS_DIRECTORY ${abs})
      file(GLOB children LIST_DIRECTORIES true RELATIVE ${abs} CONFIGURE_DEPENDS ${abs}/*)
      list(SORT children)
      foreach(child IN LISTS children)
        if(EXISTS ${abs}/${child}/CMakeLists.txt)
          add_subdirectory(${dir}/${child})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# Test targets share one precompiled header (GoogleTest, fmt and the standard headers tests use most),
# built once in quarn_test_pch and reused by every test binary; in Release their own sources are built with
# QUARN_TEST_RELEASE_OPT, -Og by default (the libraries they test keep the build's optimisation; empty: the
# build's own). QUARN_TEST_PCH=OFF builds them plainly.
option(QUARN_TEST_PCH "Precompiled headers for test targets" ON)
# A test target's sources are compiled as one unit (what their headers instantiate is compiled once per target).
option(QUARN_TEST_UNITY "One compilation unit per test target" ON)
set(QUARN_TEST_RELEASE_OPT -Og CACHE STRING "Optimisation flag of test sources in Release (empty: the build's own)")
set(QUARN_TEST_OPTIONS)
if(QUARN_TEST_PCH)
  # -pthread on every test source: some libraries' pkg-config flags (RE2) carry it, and a source whose
  # _REENTRANT differs from the header's cannot use it.
  list(APPEND QUARN_TEST_OPTIONS -pthread)
endif()
if(QUARN_TEST_RELEASE_OPT)
  list(APPEND QUARN_TEST_OPTIONS $<$<CONFIG:Release>:${QUARN_TEST_RELEASE_OPT}>)
endif()
# In a sanitizer tree (Debug) test sources are built with QUARN_TEST_SANITIZE_OPT, -Og by default: the
# instrumented -O1 optimiser on large test bodies costs four times the Release test build, while the time
# the tests run is spent in the libraries, which keep -O1 (empty: the tree's own). Not -O0: with the
# precompiled header, GCC 12 then compiles the intrinsics' immediate-operand forms as functions and rejects
# the vector layer's shifts.
set(QUARN_TEST_SANITIZE_OPT -Og CACHE STRING "Optimisation flag of test sources in a sanitizer tree (empty: the tree's own)")
if(QUARN_SANITIZE AND QUARN_TEST_SANITIZE_OPT)
  list(APPEND QUARN_TEST_OPTIONS $<$<CONFIG:Debug>:${QUARN_TEST_SANITIZE_OPT}>)
endif()
# The vector instruction set of common_simd too: the one header must be built with the options of every source
# that uses it, and most tests link common_simd.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND QUARN_TEST_OPTIONS -msse4.2 -mpopcnt)
endif()
# GCC 12 reports -Warray-bounds and -Wstringop-overflow inside std::string's copy where its optimiser inlines it
# into test bodies built from tables of strings (a false positive; a pragma in the source does not reach the
# inlined copy, whose location is in libstdc++). Test sources only; the libraries keep both warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUARN_TEST_OPTIONS -Wno-array-bounds -Wno-stringop-overflow)
endif()
# In a unity source every test file but the first counts as an included file, so GCC reports the usual
# test fixture in an anonymous namespace, the base of a TEST_F class, as -Wsubobject-linkage.
if(QUARN_TEST_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUARN_TEST_OPTIONS -Wno-subobject-linkage)
endif()

function(quarn_test_pch)
  if(TARGET quarn_test_pch OR NOT QUARN_TEST_PCH)
    return()
  endif()
  # An executable, so that the header is compiled for position-independent executables like the tests.
  add_executable(quarn_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(quarn_test_pch PRIVATE GTest::gtest fmt::fmt)
  target_compile_options(quarn_test_pch PRIVATE ${QUARN_TEST_OPTIONS})
  target_precompile_headers(quarn_test_pch PRIVATE
    <gtest/gtest.h> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <span> <string>
    <string_view> <thread> <utility> <variant> <vector>)
endfunction()

# quarn_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT s] [NO_UNITY])
# One GoogleTest binary registered as one CTest test. Label "unit" (default) runs in the sanitizer build too.
# NO_UNITY: the sources are compiled one by one (their file-local names collide).
function(quarn_add_test name)
  cmake_parse_arguments(T "NO_UNITY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest common_test_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${QUARN_TEST_OPTIONS})
  if(QUARN_TEST_PCH)
    quarn_test_pch()
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_precompile_headers(${name} REUSE_FROM quarn_test_pch)
  endif()
  if(QUARN_TEST_UNITY AND NOT T_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUARN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
