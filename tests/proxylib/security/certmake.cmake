# Certificate making, read back by openssl, dumpasn1 and cert_describe.py.
kavo_test(certmake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmake_test.cc
  DEPS kavo_certmake kavo_core kavo_testcertpki)
