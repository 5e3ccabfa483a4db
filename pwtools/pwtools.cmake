# Master-password tools: the challenge file shared by both, pwchange and
# bootunlock.
kavo_library(kavo_challenge SOURCES ${CMAKE_CURRENT_LIST_DIR}/challenge.cc
  DEPS kavo_core)
kavo_program(pwchange SOURCES ${CMAKE_CURRENT_LIST_DIR}/pwchange.cc
  DEPS kavo_challenge kavo_startup kavo_core)
kavo_program(bootunlock SOURCES ${CMAKE_CURRENT_LIST_DIR}/bootunlock.cc
  DEPS kavo_challenge kavo_startup kavo_core)
