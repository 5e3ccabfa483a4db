kavo_test(queryhelpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/queryhelpers_test.cc
  DEPS kavo_queryhelpers)
