kavo_test(swa_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/swa_test.cc
  DEPS kavo_swa kavo_testcertpki)
