# The ACL pusher: its run and the slave names in a library (so tests can
# reach them), main in the program; the payload and its checksum are
# core/acl_payload's.
kavo_library(kavo_permpush SOURCES ${CMAKE_CURRENT_LIST_DIR}/permpush.cc
  DEPS kavo_client_context kavo_startup kavo_core)
kavo_program(permpush SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
  DEPS kavo_permpush)
