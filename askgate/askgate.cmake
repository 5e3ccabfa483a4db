# The asynchronous query spool (also used by the outside sender through the
# same library) and the consumer-side proxy.
kavo_library(kavo_asyncqueue SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_queue.cc
  DEPS kavo_core)
kavo_library(kavo_askgate SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/consumer_context.cc
  ${CMAKE_CURRENT_LIST_DIR}/consumer_exchange.cc
  ${CMAKE_CURRENT_LIST_DIR}/askgate.cc
  DEPS kavo_client_context kavo_asyncqueue kavo_swa kavo_slog kavo_fault
       kavo_soapedit kavo_soapbuild kavo_soap kavo_mime kavo_queryhelpers
       kavo_startup kavo_proxylib_err kavo_groups kavo_core)
kavo_program(askgate SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
  DEPS kavo_askgate)
# The web server starts askgate once per query.
kavo_lean_link(askgate)
