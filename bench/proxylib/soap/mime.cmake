if(KAVO_BENCH)
  add_executable(mime_bench ${CMAKE_CURRENT_LIST_DIR}/mime_bench.cc)
  target_link_libraries(mime_bench PRIVATE kavo_mime)
endif()
