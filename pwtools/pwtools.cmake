# Master-password tools: the challenge file shared by both, pwchange and
# bootunlock.
kavo_library(kavo_challenge SOURCES ${CMAKE_CURRENT_LIST_DIR}/challenge.cc
  DEPS kavo_ktree kavo_platform)
kavo_program(pwchange SOURCES ${CMAKE_CURRENT_LIST_DIR}/pwchange.cc
  DEPS kavo_challenge kavo_process kavo_ktree)
kavo_program(bootunlock SOURCES ${CMAKE_CURRENT_LIST_DIR}/bootunlock.cc
  DEPS kavo_challenge kavo_process kavo_ktree kavo_log)
