kavo_library(kavo_chi SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bio_dlsocket.cc
  ${CMAKE_CURRENT_LIST_DIR}/chi-proto.cc
  DEPS kavo_core)
