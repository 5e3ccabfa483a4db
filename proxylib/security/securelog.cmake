# Secure-log client, entry sealing and the log-rotation lock.
kavo_library(kavo_slog SOURCES ${CMAKE_CURRENT_LIST_DIR}/securelog.cc
  DEPS kavo_sigm kavo_chi kavo_ktree kavo_soap kavo_asn1 kavo_util kavo_err)
