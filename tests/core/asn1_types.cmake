kavo_test(asn1_types_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/asn1_types_test.cc
  DEPS kavo_core)
