kavo_test(webvault_archive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cc
  DEPS kavo_webvault kavo_core)
