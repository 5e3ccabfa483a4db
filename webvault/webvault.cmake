find_package(ZLIB REQUIRED)
# The log-archiving library, the audit records and the archiver's run.
kavo_library(kavo_webvault SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/archive.cc
  ${CMAKE_CURRENT_LIST_DIR}/audit.cc
  ${CMAKE_CURRENT_LIST_DIR}/webvault.cc
  DEPS kavo_arch_err kavo_slog kavo_core ZLIB::ZLIB)
kavo_program(webvault SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
  DEPS kavo_webvault kavo_startup kavo_core)
