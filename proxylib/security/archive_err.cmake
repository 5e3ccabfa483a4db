# The log-archiving library's error table (raised by webvault's archiver),
# dependency-free and kept in the proxy library so that the common start-up
# loads it in every program without reaching into a program's folder.
kavo_library(kavo_arch_err SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_err.cc
  DEPS kavo_core)
