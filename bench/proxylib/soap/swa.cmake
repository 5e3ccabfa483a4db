if(KAVO_BENCH)
  add_executable(swa_bench ${CMAKE_CURRENT_LIST_DIR}/swa_bench.cc)
  target_link_libraries(swa_bench PRIVATE kavo_swa)
endif()
