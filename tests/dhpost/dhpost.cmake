kavo_test(keymsg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/keymsg_test.cc
  DEPS kavo_keymsg kavo_testcertpki kavo_core)
kavo_test(dhpost_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhpost_test.cc
  DEPS kavo_certstore kavo_testdirectory kavo_testcertpki kavo_core)
target_compile_definitions(dhpost_test PRIVATE DHPOST_PATH="$<TARGET_FILE:dhpost>")
add_dependencies(dhpost_test dhpost)
