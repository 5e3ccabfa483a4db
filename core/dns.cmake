# Directory client: the resolver query, the answer parser and the record
# kinds of the directory.
kavo_library(kavo_dns SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dns_common.cc
  ${CMAKE_CURRENT_LIST_DIR}/dns_client.cc
  DEPS kavo_util kavo_err resolv)
