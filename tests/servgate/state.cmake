kavo_test(sg_acl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/acl_test.cc
  DEPS kavo_sg_state)
kavo_test(sg_antidos_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/antidos_test.cc
  DEPS kavo_sg_state)
kavo_test(sg_err_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/servgate_err_test.cc
  DEPS kavo_sg_err kavo_state_err)
