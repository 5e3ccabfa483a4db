# Messages built from templates (meta-service, queue, log-only and state
# answers, adapter test queries, faults) and the fault texts made from the
# error queue.
kavo_library(kavo_soapbuild SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_builder.cc
  DEPS kavo_soap kavo_certs kavo_groups kavo_core)
kavo_library(kavo_fault SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault.cc
  DEPS kavo_soapbuild kavo_core)
