kavo_fuzz(fuzz_acl SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_acl.cc
  DEPS kavo_sg_daemon)
kavo_fuzz(fuzz_peer_headers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_peer_headers.cc
  DEPS kavo_sg_daemon)
