# servgate's producer records: the producer configuration and records, the
# access checks and the meta-services.
kavo_library(kavo_sg_producer SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/producer_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/access.cc
  ${CMAKE_CURRENT_LIST_DIR}/meta_services.cc
  DEPS kavo_sg_state kavo_sg_err kavo_adapter kavo_ssl kavo_certstore
       kavo_sigm kavo_groups kavo_certs kavo_soapbuild kavo_soap kavo_core)
