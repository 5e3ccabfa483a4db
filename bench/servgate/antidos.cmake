if(KAVO_BENCH)
  add_executable(sg_antidos_bench ${CMAKE_CURRENT_LIST_DIR}/antidos_bench.cc)
  target_link_libraries(sg_antidos_bench PRIVATE kavo_sg_state kavo_core)
endif()
