# The application configuration: the context, the embedded assets and their
# packer, the permission catalogue and decisions (headless), the page API
# scripts (in a bare JavaScript context) and the program's window (on an X
# server of the test's own).
quintavo_test(quintavo_config_tests
  SOURCES
    app/config_assets_test.cpp
    app/config_context_test.cpp
    app/config_permissions_test.cpp
  DEPS
    quintavo_app_context quintavo_asset_pack PkgConfig::SODIUM)

quintavo_test(quintavo_config_page_api_tests
  SOURCES
    app/config_page_api_test.cpp
  DEPS
    quintavo_app_context PkgConfig::JSC)

quintavo_test(quintavo_config_window_tests
  TIMEOUT 180
  SOURCES
    app/config_window_test.cpp
  DEPS
    quintavo_app_context quintavo_webkit quintavo_platform quintavo_window_test_support PkgConfig::GTK PkgConfig::X11)

# GLib's flags (-pthread) differ from those the shared precompiled header was built with.
set_source_files_properties(app/config_page_api_test.cpp app/config_window_test.cpp
  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
