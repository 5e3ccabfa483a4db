# Utilities, codecs, digest texts and the HTTP header collection.
kavo_library(kavo_util SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/utilities.cc
  ${CMAKE_CURRENT_LIST_DIR}/xxxcode.cc
  ${CMAKE_CURRENT_LIST_DIR}/digest.cc
  ${CMAKE_CURRENT_LIST_DIR}/httphc.cc
  DEPS kavo_err kavo_platform)
