# Configuration tree, inter-process locks and the master-password slot.
kavo_library(kavo_ktree SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/semlock.cc
  ${CMAKE_CURRENT_LIST_DIR}/globalstring.cc
  ${CMAKE_CURRENT_LIST_DIR}/crypto_utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/ktree.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_defaults.cc
  DEPS kavo_util kavo_log kavo_err kavo_platform)
