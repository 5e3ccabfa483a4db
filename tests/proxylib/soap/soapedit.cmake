kavo_test(soap_edit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_edit_test.cc
  DEPS kavo_soapedit kavo_soap)
