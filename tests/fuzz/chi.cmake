kavo_fuzz(fuzz_chi_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_chi_read.cc DEPS kavo_chi)
