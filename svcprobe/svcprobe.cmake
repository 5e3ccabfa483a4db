# The adapter prober daemon: loading and probing in a library (so tests can
# drive a round with their own clock), the program around it.
kavo_library(kavo_svcprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/svcprobe.cc
  DEPS kavo_adapter kavo_soapbuild kavo_soap kavo_queryhelpers kavo_process
       kavo_startup kavo_proxylib_err kavo_core)
kavo_program(svcprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
  DEPS kavo_svcprobe)
