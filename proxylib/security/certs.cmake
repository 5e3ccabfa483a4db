# Certificate look-ups and readers.
kavo_library(kavo_certs SOURCES ${CMAKE_CURRENT_LIST_DIR}/certs.cc
  DEPS kavo_core)
