# The connection to a local helper service, shared by its clients.
kavo_library(kavo_local_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_service.cc
  DEPS kavo_chi kavo_core)
