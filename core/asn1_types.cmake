kavo_library(kavo_asn1 SOURCES ${CMAKE_CURRENT_LIST_DIR}/asn1_types.cc
  DEPS kavo_err)
