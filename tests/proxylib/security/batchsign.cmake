# Batch signing against the stand-in service batchsign_standin.py.
kavo_test(batchsign_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/batchsign_test.cc
  DEPS kavo_batchsign kavo_sigm kavo_core kavo_testcertpki)
