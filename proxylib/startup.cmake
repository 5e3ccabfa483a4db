# The proxy library's main error library, dependency-free so that every
# program can load it.
kavo_library(kavo_proxylib_err SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxylib_err.cc
  DEPS kavo_core)
# The error tables of servgate's ACL database and AntiDOS manager, which the
# common start-up loads in every program.
kavo_library(kavo_state_err SOURCES ${CMAKE_CURRENT_LIST_DIR}/acl_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/antidos_err.cc
  DEPS kavo_core)
# The common start-up: every program links it, the core-only ones too, so
# it needs nothing beyond the core and the small error-table units.
kavo_library(kavo_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup.cc
  DEPS kavo_core kavo_slog_err kavo_soap_err kavo_state_err kavo_arch_err
       kavo_xml2)
