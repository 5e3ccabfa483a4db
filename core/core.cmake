kavo_library(kavo_err SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/errlib.cc
  ${CMAKE_CURRENT_LIST_DIR}/util_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/dynwarning.cc)

kavo_library(kavo_platform SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform.cc
  DEPS kavo_err)
