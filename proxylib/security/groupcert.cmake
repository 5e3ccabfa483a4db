# Organisation groups from the directory and group-membership signatures.
kavo_library(kavo_groups SOURCES ${CMAKE_CURRENT_LIST_DIR}/groupcert.cc
  DEPS kavo_dns kavo_asn1 kavo_util kavo_err)
