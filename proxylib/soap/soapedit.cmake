# Text edits of SOAP messages: asynchronous acknowledgement, consumer
# rewriting and seal markers.
kavo_library(kavo_soapedit SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_edit.cc
  DEPS kavo_soapbuild kavo_soap kavo_core)
