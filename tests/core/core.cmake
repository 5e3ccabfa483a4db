kavo_test(errlib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/errlib_test.cc DEPS kavo_core)
kavo_test(platform_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_test.cc DEPS kavo_core)
kavo_test(cursor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cursor_test.cc DEPS kavo_core)
kavo_test(acl_payload_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/acl_payload_test.cc
  DEPS kavo_testsupport kavo_core)
