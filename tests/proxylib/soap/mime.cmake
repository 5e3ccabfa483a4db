kavo_test(dbuffer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbuffer_test.cc
  DEPS kavo_mime)
kavo_test(dmime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmime_test.cc
  DEPS kavo_mime)
kavo_test(dmime_dec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmime_dec_test.cc
  DEPS kavo_mime)
