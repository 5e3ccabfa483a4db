# The certificate tests (the test PKI is tests/support/pki.h).
kavo_test(certs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/certs_test.cc
  DEPS kavo_certs kavo_testcertpki)
kavo_test(groupcert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/groupcert_test.cc
  DEPS kavo_groups kavo_certs kavo_testcertpki kavo_testdirectory)
