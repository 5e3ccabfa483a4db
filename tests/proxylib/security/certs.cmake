# The test PKI (keys cached per build tree) and the certificate tests.
add_library(kavo_testcertpki STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pki.cc)
target_include_directories(kavo_testcertpki PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kavo_testcertpki PUBLIC OpenSSL::Crypto)
kavo_test(certs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/certs_test.cc
  DEPS kavo_certs kavo_testcertpki)
kavo_test(groupcert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/groupcert_test.cc
  DEPS kavo_groups kavo_certs kavo_testcertpki kavo_testdirectory)
