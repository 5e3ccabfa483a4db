kavo_test(http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cc
  DEPS kavo_http kavo_core kavo_testweb kavo_testdirectory kavo_testcertpki)
