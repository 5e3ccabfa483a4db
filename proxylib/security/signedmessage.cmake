kavo_library(kavo_sigm SOURCES ${CMAKE_CURRENT_LIST_DIR}/signedmessage.cc
  DEPS kavo_core kavo_soap)
