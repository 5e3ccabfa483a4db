# Logging to syslog, alert mail and the alerts a log line raises.
kavo_library(kavo_log SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/log.cc
  ${CMAKE_CURRENT_LIST_DIR}/alerts.cc
  DEPS kavo_util kavo_err kavo_platform)
