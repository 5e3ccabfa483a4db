kavo_library(kavo_sigm SOURCES ${CMAKE_CURRENT_LIST_DIR}/signedmessage.cc
  DEPS kavo_asn1 kavo_soap kavo_err)
