# The file fetcher: a CGI program; its parts in a library so tests reach
# the parameter parser and the URI check.
kavo_library(kavo_linkfetch SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/parse_params.cc
  ${CMAKE_CURRENT_LIST_DIR}/linkfetch.cc
  DEPS kavo_client_context kavo_adapter kavo_mime kavo_startup
       kavo_proxylib_err kavo_core)
kavo_program(linkfetch SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
  DEPS kavo_linkfetch)
