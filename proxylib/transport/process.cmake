# The thread locks.
kavo_library(kavo_process SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/th-lock.cc
  DEPS kavo_core)
