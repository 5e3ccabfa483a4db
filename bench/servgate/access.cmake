if(KAVO_BENCH)
  add_executable(sg_access_bench ${CMAKE_CURRENT_LIST_DIR}/access_bench.cc)
  target_link_libraries(sg_access_bench PRIVATE kavo_sg_producer
    kavo_testdirectory kavo_testcertpki)
endif()
