# The Ruby module Vigilwire (ruby/vigilwire.so in the build tree).
kavo_ruby_module(vigilwire SOURCES ${CMAKE_CURRENT_LIST_DIR}/vigilwire.cc
  DEPS kavo_core)
