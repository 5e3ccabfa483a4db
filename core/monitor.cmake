# Monitoring messages, the local datagram sockets of the monitoring daemons,
# their socket table and the locally configured monitoring stations.
# kavo_monitor and kavo_ktree need each other through kavo_log (the stations
# are read from the tree, the tree logs, and a log line sends a monitoring
# alert); CMake links such a cycle of static libraries by repeating it (see
# core/log.cmake).
kavo_library(kavo_monitor SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/monitormessage.cc
  ${CMAKE_CURRENT_LIST_DIR}/unix_proto.cc
  ${CMAKE_CURRENT_LIST_DIR}/mopo_config.cc
  DEPS kavo_asn1 kavo_dns kavo_ktree kavo_util kavo_err kavo_platform)
