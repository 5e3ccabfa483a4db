# vigilsend: one monitoring message from the command line to a local
# socket.
kavo_program(vigilsend SOURCES ${CMAKE_CURRENT_LIST_DIR}/vigilsend.cc
  DEPS kavo_startup kavo_core)
