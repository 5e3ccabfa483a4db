kavo_fuzz(fuzz_sigm_der SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sigm_der.cc
  DEPS kavo_sigm)
