kavo_test(chaind_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chaind_test.cc
  DEPS kavo_slog kavo_core)
add_dependencies(chaind_test chaind)
target_compile_definitions(chaind_test PRIVATE CHAIND_PATH="$<TARGET_FILE:chaind>")
kavo_test(chaind_logfile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/logfile_test.cc
  DEPS kavo_chainlog kavo_core)
# A disk whose data syncs fail, preloaded into chaind by its tests; built
# without sanitizers so that it loads into any build of chaind.
add_library(chaind_failing_sync SHARED ${CMAKE_CURRENT_LIST_DIR}/failing_sync.cc)
target_compile_options(chaind_failing_sync PRIVATE -fno-sanitize=all)
target_link_options(chaind_failing_sync PRIVATE -fno-sanitize=all)
add_dependencies(chaind_test chaind_failing_sync)
target_compile_definitions(chaind_test PRIVATE
  FAILING_SYNC_PATH="$<TARGET_FILE:chaind_failing_sync>")
