# timequery: the local clock's offset from a host's RFC 868 time service.
# It links nothing of the core library, nor OpenSSL.
add_library(kavo_timecount STATIC ${CMAKE_CURRENT_LIST_DIR}/timecount.cc)
target_include_directories(kavo_timecount PUBLIC ${PROJECT_SOURCE_DIR})
kavo_program(timequery SOURCES ${CMAKE_CURRENT_LIST_DIR}/timequery.cc
  DEPS kavo_timecount)
