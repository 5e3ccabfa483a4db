# SOAP with attachments: the streaming sender and the receiver that
# rebuilds the document into a temporary file.
kavo_library(kavo_swa SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/swa_sender.cc
  ${CMAKE_CURRENT_LIST_DIR}/swa_received.cc
  DEPS kavo_mime kavo_soap kavo_soapedit kavo_sigm kavo_chi kavo_mangler
       kavo_queryhelpers kavo_proxylib_err kavo_core)
