kavo_test(esp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/esp_test.cc DEPS kavo_core)
kavo_test(pairseal2_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairseal2_test.cc
  DEPS kavo_core)
