kavo_fuzz(fuzz_mime SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mime.cc DEPS kavo_mime)
