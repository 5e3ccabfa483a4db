kavo_test(certstore_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/certstore_test.cc
  DEPS kavo_certstore kavo_testcertpki)
