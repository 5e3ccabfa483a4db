kavo_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cc DEPS kavo_core)
kavo_test(alerts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alerts_test.cc
  DEPS kavo_core kavo_testdirectory)
