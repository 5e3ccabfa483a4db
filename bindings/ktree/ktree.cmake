# The Ruby module Ktree (ruby/ktree.so in the build tree).
kavo_ruby_module(ktree SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ktree.cc
  ${CMAKE_CURRENT_LIST_DIR}/ktree_constants.cc
  DEPS kavo_core)
