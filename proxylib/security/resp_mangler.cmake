# The client of the local mangler service.
kavo_library(kavo_mangler SOURCES ${CMAKE_CURRENT_LIST_DIR}/resp_mangler.cc
  DEPS kavo_proxylib_err kavo_local_service kavo_chi kavo_soap kavo_core)
