kavo_test(pidfile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pidfile_test.cc
  DEPS kavo_process kavo_startup kavo_proxylib_err)
