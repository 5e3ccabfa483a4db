# timequery runs for real against xinetd and a scripted time server.
kavo_test(timequery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/timequery_test.cc
  DEPS kavo_timecount)
target_compile_definitions(timequery_test PRIVATE
  TIMEQUERY_PATH="$<TARGET_FILE:timequery>")
add_dependencies(timequery_test timequery)
