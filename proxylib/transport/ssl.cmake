# TLS contexts with the directory's certificate check, and servgate's
# server-side session cache.
kavo_library(kavo_ssl SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ssl_utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/ssl_session.cc
  DEPS kavo_core kavo_chi)
