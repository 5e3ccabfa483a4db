# The key poster and its key-exchange message.
kavo_library(kavo_keymsg SOURCES ${CMAKE_CURRENT_LIST_DIR}/keymsg.cc
  DEPS kavo_core)
kavo_program(dhpost SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhpost.cc
  DEPS kavo_keymsg kavo_certstore kavo_adapter kavo_http kavo_process
       kavo_startup kavo_proxylib_err kavo_core)
