kavo_test(resp_mangler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resp_mangler_test.cc
  DEPS kavo_mangler kavo_testweb)
