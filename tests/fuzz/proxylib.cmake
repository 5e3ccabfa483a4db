kavo_fuzz(fuzz_query_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_query_file.cc
  DEPS kavo_adapter)
kavo_fuzz(fuzz_batch_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_batch_answer.cc
  DEPS kavo_batchsign)
