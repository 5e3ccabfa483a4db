kavo_test(signedmessage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signedmessage_test.cc
  DEPS kavo_sigm kavo_core)
