kavo_fuzz(fuzz_askgate_headers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_askgate_headers.cc DEPS kavo_askgate)
kavo_fuzz(fuzz_chi_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_chi_faults.cc
  DEPS kavo_client_context)
kavo_fuzz(fuzz_linkfetch SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_linkfetch.cc
  DEPS kavo_linkfetch)
