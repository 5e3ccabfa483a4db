# Mangler-key export and import in a real configuration tree.
kavo_test(mangler_key_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mangler_key_test.cc
  DEPS kavo_manglerkey kavo_certstore kavo_core kavo_testcertpki)
