kavo_test(soap_builder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_builder_test.cc
  DEPS kavo_fault kavo_soapbuild kavo_testcertpki kavo_core)
