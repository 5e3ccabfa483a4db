if(KAVO_BENCH)
  add_executable(soap_reader_bench ${CMAKE_CURRENT_LIST_DIR}/soap_reader_bench.cc)
  target_link_libraries(soap_reader_bench PRIVATE kavo_soap)
endif()
