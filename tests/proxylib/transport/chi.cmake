kavo_test(bio_dlsocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bio_dlsocket_test.cc
  DEPS kavo_chi)
kavo_test(chi_proto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/chi-proto_test.cc
  DEPS kavo_chi kavo_core kavo_testcertpki)
