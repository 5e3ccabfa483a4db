# servgate's in-memory state: its error library PRODUCER (dependency-free),
# the ACL database and the AntiDOS manager, whose error tables live in
# proxylib (kavo_state_err) for the common start-up.  The daemon's program
# target links kavo_sg_state.
kavo_library(kavo_sg_err SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/servgate_err.cc
  DEPS kavo_core)
kavo_library(kavo_sg_state SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/acl.cc
  ${CMAKE_CURRENT_LIST_DIR}/antidos.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_env.cc
  ${CMAKE_CURRENT_LIST_DIR}/budget.cc
  DEPS kavo_sg_err kavo_state_err kavo_core)
