# CHI and the payload of its ACL synchronisation message, which the ACL
# pusher writes and servgate on a slave reads.
kavo_library(kavo_chi SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/acl_payload.cc
  ${CMAKE_CURRENT_LIST_DIR}/bio_dlsocket.cc
  ${CMAKE_CURRENT_LIST_DIR}/chi-proto.cc
  DEPS kavo_core)
