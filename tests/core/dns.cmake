kavo_test(dns_common_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_common_test.cc
  DEPS kavo_core kavo_testdirectory)
kavo_test(dns_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_client_test.cc
  DEPS kavo_core kavo_testdirectory kavo_testcertpki)
