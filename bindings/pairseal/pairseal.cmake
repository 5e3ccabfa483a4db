# The Ruby module Pairseal (ruby/pairseal.so in the build tree).
kavo_ruby_module(pairseal SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairseal.cc
  DEPS kavo_core)
