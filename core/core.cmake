# The core library that every program and scripting module links: error
# libraries, utilities and encodings, logging and alerts, locks and the
# master-password slot, the configuration tree, the directory client,
# monitoring messages and the ASN.1 types.  One static library: the linker
# takes only the objects a program uses, and the modules that need each
# other (a log line raises a monitoring alert, whose stations come from the
# tree, which logs) are no cycle of libraries.
kavo_library(kavo_core SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/errlib.cc
  ${CMAKE_CURRENT_LIST_DIR}/util_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/dynwarning.cc
  ${CMAKE_CURRENT_LIST_DIR}/platform.cc
  ${CMAKE_CURRENT_LIST_DIR}/daemon.cc
  ${CMAKE_CURRENT_LIST_DIR}/utilities.cc
  ${CMAKE_CURRENT_LIST_DIR}/xxxcode.cc
  ${CMAKE_CURRENT_LIST_DIR}/digest.cc
  ${CMAKE_CURRENT_LIST_DIR}/httphc.cc
  ${CMAKE_CURRENT_LIST_DIR}/asn1_types.cc
  ${CMAKE_CURRENT_LIST_DIR}/dns_common.cc
  ${CMAKE_CURRENT_LIST_DIR}/dns_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/log.cc
  ${CMAKE_CURRENT_LIST_DIR}/alert_limit.cc
  ${CMAKE_CURRENT_LIST_DIR}/alerts.cc
  ${CMAKE_CURRENT_LIST_DIR}/monitormessage.cc
  ${CMAKE_CURRENT_LIST_DIR}/unix_proto.cc
  ${CMAKE_CURRENT_LIST_DIR}/mopo_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/semlock.cc
  ${CMAKE_CURRENT_LIST_DIR}/globalstring.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/ktree.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_defaults.cc
  ${CMAKE_CURRENT_LIST_DIR}/skip.cc
  ${CMAKE_CURRENT_LIST_DIR}/acl_payload.cc
  ${CMAKE_CURRENT_LIST_DIR}/esp.cc
  ${CMAKE_CURRENT_LIST_DIR}/pairseal2.cc
  DEPS resolv)
