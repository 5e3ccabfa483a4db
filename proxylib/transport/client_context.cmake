# The consumer side's request context and connection helpers, shared by
# askgate, linkfetch and permpush, with the consumer-proxy error library and
# the TLS session files.
kavo_library(kavo_client_context SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/consumer_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_context.cc
  DEPS kavo_ssl kavo_certstore kavo_chi kavo_sigm kavo_groups kavo_certs
       kavo_queryhelpers kavo_proxylib_err kavo_core)
