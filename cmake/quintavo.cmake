# Shared compile settings and the helpers every area's CMakeLists.txt uses.

# Thin archives: a library names its objects instead of holding a second copy
# of them; every test binary links the libraries straight from the objects.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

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

# quintavo_library(NAME SOURCES a.cpp ... DEPS lib ...)
# One library per area; its headers sit beside its sources and are included
# from src/ ("core/json.h").
function(quintavo_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC quintavo_options ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  quintavo_use_pch(${name})
endfunction()

# quintavo_test(NAME SOURCES a_test.cpp ... DEPS lib ...)
# One GoogleTest binary per area, registered with CTest test by test. The
# TSan build registers only the suites cmake/tsan.cmake lists.
function(quintavo_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE quintavo_test_support ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  quintavo_use_pch(${name})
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
endfunction()
