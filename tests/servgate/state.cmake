kavo_test(sg_acl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/acl_test.cc
  DEPS kavo_sg_state)
