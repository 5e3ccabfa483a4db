# statagent runs for real on a configuration tree; its line goes through
# vigilsend to the monitoring listener.
kavo_test(statagent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/statagent_test.cc
  DEPS kavo_testcertpki kavo_core)
target_compile_definitions(statagent_test PRIVATE
  STATAGENT_PATH="$<TARGET_FILE:statagent>"
  VIGILSEND_PATH="$<TARGET_FILE:vigilsend>")
add_dependencies(statagent_test statagent vigilsend)
