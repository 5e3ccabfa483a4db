kavo_fuzz(fuzz_dns_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dns_answer.cc DEPS kavo_core)
