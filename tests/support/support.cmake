add_library(kavo_testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/testsupport.cc)
target_include_directories(kavo_testsupport PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(kavo_testsupport PRIVATE
  KAVO_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}")
