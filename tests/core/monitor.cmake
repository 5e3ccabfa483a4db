kavo_test(monitormessage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitormessage_test.cc DEPS kavo_core)
kavo_test(unix_proto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unix_proto_test.cc DEPS kavo_core)
kavo_test(mopo_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mopo_config_test.cc DEPS kavo_core)
