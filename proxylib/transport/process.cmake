# Common start-up and clean-up, pid files, thread locks and the proxy
# library's main error library.
kavo_library(kavo_process SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pidfile.cc
  ${CMAKE_CURRENT_LIST_DIR}/th-lock.cc
  DEPS kavo_ktree kavo_monitor kavo_slog_err kavo_soap_err kavo_sg_err kavo_util
       kavo_log kavo_err kavo_platform PkgConfig::LIBXML2)
