# Byte buffer, MIME multipart parser and part decoders.
kavo_library(kavo_mime SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dbuffer.cc
  ${CMAKE_CURRENT_LIST_DIR}/dmime.cc
  ${CMAKE_CURRENT_LIST_DIR}/dmime_dec.cc
  DEPS kavo_core)
