# Secure-log client, entry sealing and the log-rotation lock.
kavo_library(kavo_slog SOURCES ${CMAKE_CURRENT_LIST_DIR}/securelog.cc
  DEPS kavo_slog_err kavo_sigm kavo_chi kavo_core kavo_soap)
# Its error library alone: the common start-up loads it in every program,
# the core-only ones included.
kavo_library(kavo_slog_err SOURCES ${CMAKE_CURRENT_LIST_DIR}/securelog_err.cc
  DEPS kavo_core)
