# Shared compile settings and the helpers every area's CMakeLists.txt uses.

add_library(quintavo_options INTERFACE)
target_compile_options(quintavo_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
target_compile_definitions(quintavo_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(QUINTAVO_SANITIZE)
  target_compile_options(quintavo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(quintavo_options INTERFACE -fsanitize=address,undefined)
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
# One GoogleTest binary per area, registered with CTest test by test.
function(quintavo_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE quintavo_test_support ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  quintavo_use_pch(${name})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT ${Q_TIMEOUT}
      ENVIRONMENT "QUINTAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUINTAVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
