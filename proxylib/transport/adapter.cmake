# The adapter client: adapter settings, queries and file downloads.
kavo_library(kavo_adapter SOURCES ${CMAKE_CURRENT_LIST_DIR}/adapter.cc
  DEPS kavo_http kavo_ssl kavo_proxylib_err kavo_core kavo_soap kavo_mime kavo_chi)
