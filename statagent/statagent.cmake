# statagent: the certificate fingerprints and producer states as one line
# of monitoring triples.
kavo_program(statagent SOURCES ${CMAKE_CURRENT_LIST_DIR}/statagent.cc
  DEPS kavo_startup kavo_core)
