# Per-query helpers of both proxies: fault logging, the free-space check and
# query reports to monitoring.
kavo_library(kavo_queryhelpers SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/disk_free.cc
  ${CMAKE_CURRENT_LIST_DIR}/fault_msg.cc
  ${CMAKE_CURRENT_LIST_DIR}/send_query.cc
  DEPS kavo_proxylib_err kavo_soap kavo_core)
