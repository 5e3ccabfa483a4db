kavo_fuzz(fuzz_soap_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_soap_reader.cc
  DEPS kavo_soap)
