if(KAVO_BENCH)
  add_executable(pairseal_bench ${CMAKE_CURRENT_LIST_DIR}/pairseal_bench.cc)
  target_link_libraries(pairseal_bench PRIVATE kavo_core)
endif()
