kavo_fuzz(fuzz_httphc SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_httphc.cc DEPS kavo_core)
kavo_fuzz(fuzz_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_base64.cc DEPS kavo_core)
kavo_fuzz(fuzz_pairseal2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pairseal2.cc
  DEPS kavo_core)
