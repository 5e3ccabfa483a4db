kavo_fuzz(fuzz_soap_edit SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_soap_edit.cc
  DEPS kavo_soapedit kavo_soap)
