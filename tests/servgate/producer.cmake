# The producer records, access checks and meta-services against a real
# configuration tree, nsd for the directory, lighttpd and python SOAP stacks.
kavo_test(sg_producer_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/producer_config_test.cc
  DEPS kavo_sg_producer kavo_testpki kavo_testdirectory)
kavo_test(sg_access_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_test.cc
  DEPS kavo_sg_producer kavo_testpki kavo_testweb kavo_testdirectory)
kavo_test(sg_meta_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meta_services_test.cc
  DEPS kavo_sg_producer kavo_testpki kavo_testdirectory)
