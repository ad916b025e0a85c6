# Real windows: the web view on the display the test command provides, the
# window search on an X server of each test's own against a peer process, and
# a second start of the program raising the first one's window.
add_library(quintavo_window_test_support STATIC support/window_search_support.cpp)
target_link_libraries(quintavo_window_test_support PUBLIC quintavo_test_support PRIVATE PkgConfig::X11)

add_executable(quintavo_window_peer platform/window_search_peer.cpp)
target_link_libraries(quintavo_window_peer PRIVATE PkgConfig::GTK PkgConfig::X11)
set_target_properties(quintavo_window_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

quintavo_test(quintavo_window_tests
  SOURCES
    framework/webkit_backend_test.cpp
    platform/window_search_desktop_test.cpp
    app/two_instances_test.cpp
  DEPS
    quintavo_webkit quintavo_desktop quintavo_framework quintavo_platform quintavo_window_test_support
    PkgConfig::X11 PkgConfig::BROTLI)
target_compile_definitions(quintavo_window_tests PRIVATE QUINTAVO_WINDOW_PEER="$<TARGET_FILE:quintavo_window_peer>")
add_dependencies(quintavo_window_tests quintavo_window_peer quintavo)
