# servgate's in-memory state: the error libraries (dependency-free, so the
# common start-up can load ACL and ADOS texts), the ACL database and the
# AntiDOS manager.  The daemon's program target links kavo_sg_state.
kavo_library(kavo_sg_err SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/servgate_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/acl_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/antidos_err.cc
  DEPS kavo_core)
kavo_library(kavo_sg_state SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/acl.cc
  ${CMAKE_CURRENT_LIST_DIR}/antidos.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_env.cc
  DEPS kavo_sg_err kavo_core)
