kavo_fuzz(fuzz_http_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_http_answer.cc
  DEPS kavo_http)
