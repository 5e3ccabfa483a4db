# Making certificates: self-signed organisation certificates and
# certificates issued from a self-signed request.
kavo_library(kavo_certmake SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmake.cc
  DEPS kavo_certs kavo_core)
