# Shared compile settings and the helpers every area's CMakeLists.txt uses.

# Thin archives: a library names its objects instead of holding a second copy
# of them; every test binary links the libraries straight from the objects.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# lld, which the Rust toolchain needs anyway, links a test binary in about a
# third of the default linker's time, and there are some seventy of them.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUINTAVO_LINKER_LLD)
if(QUINTAVO_LINKER_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_library(quintavo_options INTERFACE)
target_compile_options(quintavo_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
target_compile_definitions(quintavo_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(QUINTAVO_SANITIZE)
  target_compile_options(quintavo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(quintavo_options INTERFACE -fsanitize=address,undefined)
endif()
if(QUINTAVO_TSAN)
  # Every object of the tree, not only quintavo_options' users: a lock taken
  # in an uninstrumented helper would hide its synchronisation and show races
  # that are not there.
  # -Wno-tsan: Asio ends each completion with a release fence that TSan does
  # not model (one warning per handler type); the hand-off itself goes through
  # the scheduler's mutex, which it does see.
  add_compile_options(-fsanitize=thread -Wno-tsan)
  add_link_options(-fsanitize=thread)
  include(${CMAKE_CURRENT_LIST_DIR}/tsan.cmake)
endif()

# One precompiled header, built once and shared by every target that has the
# same flags: the standard library, Asio, JSON and fmt dominate compile time.
add_library(quintavo_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(quintavo_pch PRIVATE quintavo_options Boost::headers
  nlohmann_json::nlohmann_json tl::expected fmt::fmt)
target_precompile_headers(quintavo_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)

function(quintavo_use_pch target)
  target_precompile_headers(${target} REUSE_FROM quintavo_pch)
endfunction()

# Test code is compiled for every change and run once: -O2 spends about a
# third of a test source's compile on code generation that -O1 skips, -Og
# another seventh of what is left with no slower suites, and line tables
# another sixth (a failing check names its own file and line), while the
# code under test keeps the build's own level and line tables.
# Empty: the build's level.
set(QUINTAVO_TEST_OPTIMIZATION "$<$<NOT:$<CONFIG:Debug>>:-Og>;$<$<NOT:$<CONFIG:Debug>>:-g0>" CACHE STRING
  "Optimisation of the test sources (not of the libraries they test)")

# The test binaries' own: the same and GoogleTest, parsed once instead of in
# every test source, at the test sources' level.
if(QUINTAVO_TESTS)
  add_library(quintavo_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(quintavo_test_pch PRIVATE quintavo_options Boost::headers
    nlohmann_json::nlohmann_json tl::expected fmt::fmt GTest::gtest)
  target_compile_options(quintavo_test_pch PRIVATE ${QUINTAVO_TEST_OPTIMIZATION})
  target_precompile_headers(quintavo_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
endif()

# Unity builds of the libraries and test binaries: a target's sources are
# compiled QUINTAVO_UNITY_BATCH at a time as one translation unit. Most of a
# source's compile is what every source of its target shares (Asio's, JSON's
# and GoogleTest's templates, the same instantiations again), so batches of 8
# about halve it; the scripts (scripts/test, fuzz, tsan, run) build so. The default,
# 0, compiles every source alone: a change rebuilds one file, and the
# compiler cache is shared between checkouts (a unity unit names its sources
# by absolute path). A unit is one translation unit, so a test source's
# helpers must not share a name with another source's of its binary: helpers
# several sources use sit in the folder's support header, and a source whose
# own names clash keeps them in a namespace of its own.
set(QUINTAVO_UNITY_BATCH 0 CACHE STRING "Sources per unity translation unit (0: none)")
function(quintavo_unity target)
  if(NOT QUINTAVO_UNITY_BATCH GREATER 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUINTAVO_UNITY_BATCH})
  # At the end of the folder, when its sources' own properties are set.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL quintavo_unity_alone ${target})")
endfunction()

# A source without the precompiled header (its flags differ) would lose that
# exception inside a unit: it stays alone.
function(quintavo_unity_alone target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(no_pch ${source} SKIP_PRECOMPILE_HEADERS)
    if(no_pch)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# quintavo_library(NAME SOURCES a.cpp ... DEPS lib ...)
# One library per area; its headers sit beside its sources and are included
# from src/ ("core/json.h").
function(quintavo_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC quintavo_options ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  quintavo_use_pch(${name})
  quintavo_unity(${name})
endfunction()

# quintavo_test(NAME SOURCES a_test.cpp ... DEPS lib ...)
# One GoogleTest binary per area, registered with CTest test by test. The
# TSan build registers only the suites cmake/tsan.cmake lists.
function(quintavo_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  # A TSan suite that keeps a few cases compiles only their files, and
  # builds only the libraries they need.
  if(QUINTAVO_TSAN AND DEFINED QUINTAVO_TSAN_SOURCES_${name})
    set(Q_SOURCES ${QUINTAVO_TSAN_SOURCES_${name}})
  endif()
  if(QUINTAVO_TSAN AND DEFINED QUINTAVO_TSAN_DEPS_${name})
    set(Q_DEPS ${QUINTAVO_TSAN_DEPS_${name}})
  endif()
  add_executable(${name} ${Q_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE quintavo_test_support ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM quintavo_test_pch)
  quintavo_unity(${name})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  set(filter)
  if(QUINTAVO_TSAN)
    if(NOT name IN_LIST QUINTAVO_TSAN_SUITES)
      return()
    endif()
    target_link_libraries(${name} PRIVATE quintavo_tsan_defaults)
    add_dependencies(quintavo_tsan_suites ${name})
    if(DEFINED QUINTAVO_TSAN_FILTER_${name})
      set(filter TEST_FILTER "${QUINTAVO_TSAN_FILTER_${name}}")
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT ${Q_TIMEOUT}
      ENVIRONMENT "QUINTAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUINTAVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  # After this binary's tests are listed: the long ones are started first.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/tests/test_costs.cmake)
endfunction()
