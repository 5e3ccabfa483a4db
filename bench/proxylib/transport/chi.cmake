if(KAVO_BENCH)
  add_executable(chi_bench ${CMAKE_CURRENT_LIST_DIR}/chi_bench.cc)
  target_link_libraries(chi_bench PRIVATE kavo_chi)
endif()
