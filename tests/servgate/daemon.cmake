# servgate as a process against real peers (nsd, chaind, a scripted
# adapter), and the daemon library's own units.
add_library(kavo_sg_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/daemon_harness.cc)
target_link_libraries(kavo_sg_harness PUBLIC kavo_sg_producer kavo_sigm
  kavo_swa kavo_chi kavo_ssl kavo_slog kavo_testpki kavo_testdirectory
  kavo_testsupport GTest::gtest)
target_compile_definitions(kavo_sg_harness PUBLIC
  SERVGATE_PATH="$<TARGET_FILE:servgate>" CHAIND_PATH="$<TARGET_FILE:chaind>")
add_dependencies(kavo_sg_harness servgate chaind)

kavo_test(servgate_daemon_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_test.cc
  DEPS kavo_sg_harness kavo_sg_daemon kavo_core
  SHARDS 6)
kavo_test(servgate_intake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intake_test.cc
  DEPS kavo_sg_daemon)
kavo_test(servgate_budget_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/budget_test.cc
  DEPS kavo_sg_state)
kavo_test(servgate_request_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_context_test.cc
  DEPS kavo_sg_daemon kavo_testpki)
