# The certificates of the configuration tree and the check of a peer's
# certificate against the trusted CA certificates.
kavo_library(kavo_certstore SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/proxy_certs.cc
  ${CMAKE_CURRENT_LIST_DIR}/cert_verify.cc
  DEPS kavo_certs kavo_proxylib_err kavo_core)
