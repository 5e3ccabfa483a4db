kavo_fuzz(fuzz_asn1_types SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_asn1_types.cc
  DEPS kavo_core)
kavo_fuzz(fuzz_monitor_message
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_monitor_message.cc DEPS kavo_core)
