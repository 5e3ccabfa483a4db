kavo_fuzz(fuzz_swa_head SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_swa_head.cc
  DEPS kavo_swa)
