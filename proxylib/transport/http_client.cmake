# The HTTP/1.1 client towards web servers outside the system.
kavo_library(kavo_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
  DEPS kavo_core http_parser)
