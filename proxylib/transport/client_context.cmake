# The consumer side's request context and connection helpers, shared by
# askgate, linkfetch and permpush, with the consumer-proxy error library and
# the TLS session files.
kavo_library(kavo_client_context SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/consumer_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_context.cc
  DEPS kavo_ssl kavo_certstore kavo_chi kavo_sigm kavo_groups kavo_certs
       kavo_queryhelpers kavo_process kavo_ktree kavo_dns kavo_monitor
       kavo_log kavo_util kavo_err kavo_platform)
