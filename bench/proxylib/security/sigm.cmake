if(KAVO_BENCH)
  add_executable(sigm_bench ${CMAKE_CURRENT_LIST_DIR}/sigm_bench.cc)
  target_link_libraries(sigm_bench PRIVATE kavo_sigm kavo_startup)
endif()
