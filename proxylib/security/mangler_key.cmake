# Exporting and importing the mangler keys of aggregate databases.
kavo_library(kavo_manglerkey SOURCES ${CMAKE_CURRENT_LIST_DIR}/mangler_key.cc
  DEPS kavo_certstore kavo_certs kavo_proxylib_err kavo_core)
