# The producer-side proxy daemon: intake, request processing, response
# pipeline and ACL synchronisation in a library (so tests can reach them),
# the main thread in the program.
kavo_library(kavo_sg_daemon SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/intake.cc
  ${CMAKE_CURRENT_LIST_DIR}/daemon.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_processor.cc
  ${CMAKE_CURRENT_LIST_DIR}/request_context.cc
  ${CMAKE_CURRENT_LIST_DIR}/response.cc
  ${CMAKE_CURRENT_LIST_DIR}/acl_sync.cc
  DEPS kavo_sg_producer kavo_sg_state kavo_adapter kavo_swa kavo_slog
       kavo_mangler kavo_fault kavo_soapedit kavo_sigm kavo_certs
       kavo_certstore kavo_queryhelpers kavo_chi kavo_ssl kavo_process kavo_startup kavo_proxylib_err
       kavo_core)
kavo_program(servgate SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
  DEPS kavo_sg_daemon)
