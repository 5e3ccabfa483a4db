kavo_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cc DEPS kavo_core)
kavo_test(alerts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alerts_test.cc
  DEPS kavo_core kavo_testdirectory)
kavo_test(alert_limit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alert_limit_test.cc
  DEPS kavo_core)
