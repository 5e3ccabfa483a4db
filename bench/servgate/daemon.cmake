if(KAVO_BENCH)
  add_executable(sg_daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cc)
  target_link_libraries(sg_daemon_bench PRIVATE kavo_sg_harness)
endif()
