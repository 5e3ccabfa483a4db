# The client of the local batch-signing service.
kavo_library(kavo_batchsign SOURCES ${CMAKE_CURRENT_LIST_DIR}/batchsign.cc
  DEPS kavo_sigm kavo_local_service kavo_chi kavo_core)
