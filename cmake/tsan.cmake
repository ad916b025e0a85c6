# The ThreadSanitizer build (preset "tsan"): the suites whose code runs on
# several threads, each with the gtest filter of its concurrent cases where
# the whole binary is not needed. Other test binaries are neither built by
# quintavo_tsan_suites nor registered with CTest here.
#
# The indicator runtime runs here on a plain pool of our own threads instead
# of oneTBB's (src/dsl/runtime/data_pool.cpp): Debian's oneTBB is
# uninstrumented, so its hand-offs would read as races. Its cases are the
# small ones of its own concurrency: the batches, the digest on the pool
# while a kept instance runs, engines that end with their threads or their
# runtime. WebAssembly runs in the engine's interpreter there
# (tests/sanitizer/tsan_defaults.cpp says why).
set(QUINTAVO_TSAN_SUITES
  quintavo_account_tests            # market manager, trade state
  quintavo_order_tests              # orders against the broker server
  quintavo_tcp_connection_tests     # the TCP writer and reader against the broker server
  quintavo_async_tests              # the runtime's channel, locks and tasks
  quintavo_core_tests               # the bounded cache's single-flight load
  quintavo_websocket_tests          # WebSocket service against ws/socket.io peers
  quintavo_websocket_control_tests
  quintavo_ide_tests                # editor auto-save
  quintavo_chart_loader_tests       # chart loaders' tasks and the registry
  quintavo_runtime_tests            # the indicator runtime on its pool
  quintavo_updater_tests)           # the update state's cross-thread lock
set(QUINTAVO_TSAN_FILTER_quintavo_ide_tests "AutoSave*")
set(QUINTAVO_TSAN_FILTER_quintavo_core_tests "BoundedCache*")
set(QUINTAVO_TSAN_FILTER_quintavo_runtime_tests
  "Batch.*:KeptInstance.HoldsItsSeriesAndRewritesOnlyChangedChunks:KeptInstance.ASeriesChangedInPlaceIsRunAgainOverItsOwnColumns:IndicatorRuntime.EachRuntimeOwnsItsCachesAndEngines")

# Where a filter keeps a few cases, only the files that hold them (and what
# they call) are compiled: the rest of such a binary would be built under
# ThreadSanitizer for nothing. Paths are relative to the suite's folder; the
# libraries, where named, replace the suite's own.
set(QUINTAVO_TSAN_SOURCES_quintavo_ide_tests auto_save_test.cpp)
set(QUINTAVO_TSAN_DEPS_quintavo_ide_tests quintavo_ide)
set(QUINTAVO_TSAN_SOURCES_quintavo_core_tests bounded_cache_test.cpp)
set(QUINTAVO_TSAN_SOURCES_quintavo_runtime_tests
  batch_test.cpp calculate_test.cpp reuse_test.cpp suite_build.cpp)

add_custom_target(quintavo_tsan_suites)

# Report options built into each suite, so a direct run of a binary behaves
# as under CTest; TSAN_OPTIONS in the environment still applies on top.
add_library(quintavo_tsan_defaults OBJECT ${PROJECT_SOURCE_DIR}/tests/sanitizer/tsan_defaults.cpp)
target_compile_definitions(quintavo_tsan_defaults PRIVATE
  QUINTAVO_TSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/sanitizer/tsan.supp")
