# Logging to syslog, alert mail and the alerts a log line raises.  The
# alerts look recipients up in the directory (kavo_dns) and send monitoring
# messages (kavo_monitor), which reads its stations from the configuration
# tree (kavo_ktree), which logs: kavo_log, kavo_monitor and kavo_ktree form
# a cycle of static libraries.  CMake repeats such a group on the link line;
# three passes let a symbol that one pass pulls in find what it needs from
# the libraries named before it.
kavo_library(kavo_log SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/log.cc
  ${CMAKE_CURRENT_LIST_DIR}/alerts.cc
  DEPS kavo_util kavo_err kavo_platform kavo_dns kavo_monitor)
set_property(TARGET kavo_log PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
