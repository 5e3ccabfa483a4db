kavo_test(soap_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_message_test.cc
  DEPS kavo_soap)
kavo_test(soap_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_reader_test.cc
  DEPS kavo_soap)
