# The secure query-log daemon: the hash-chained log file and the hash
# report in a library (so tests can reach them), the service in the program.
kavo_library(kavo_chainlog SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/logfile.cc
  ${CMAKE_CURRENT_LIST_DIR}/sendhash.cc
  DEPS kavo_slog kavo_chi kavo_core)
kavo_program(chaind SOURCES ${CMAKE_CURRENT_LIST_DIR}/chaind.cc
  DEPS kavo_chainlog kavo_process kavo_startup kavo_slog kavo_core kavo_chi)
