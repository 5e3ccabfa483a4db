# Organisation groups from the directory and group-membership signatures.
kavo_library(kavo_groups SOURCES ${CMAKE_CURRENT_LIST_DIR}/groupcert.cc
  DEPS kavo_core)
