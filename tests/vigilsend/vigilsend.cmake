# vigilsend runs for real against the monitoring listener.
kavo_test(vigilsend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vigilsend_test.cc
  DEPS kavo_core)
target_compile_definitions(vigilsend_test PRIVATE
  VIGILSEND_PATH="$<TARGET_FILE:vigilsend>")
add_dependencies(vigilsend_test vigilsend)
