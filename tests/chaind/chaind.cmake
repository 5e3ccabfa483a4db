kavo_test(chaind_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chaind_test.cc
  DEPS kavo_slog kavo_core)
add_dependencies(chaind_test chaind)
target_compile_definitions(chaind_test PRIVATE CHAIND_PATH="$<TARGET_FILE:chaind>")
kavo_test(chaind_logfile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/logfile_test.cc
  DEPS kavo_chainlog kavo_core)
