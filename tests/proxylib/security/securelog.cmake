kavo_test(securelog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/securelog_test.cc
  DEPS kavo_slog kavo_sigm kavo_soap kavo_core kavo_testcertpki)
