# svcprobe against adapter servers played by lighttpd (plain and HTTPS)
# running tests/svcprobe/adapter.py, with the stand-in mail agent.
kavo_test(svcprobe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/svcprobe_test.cc
  DEPS kavo_svcprobe kavo_testweb kavo_testpki kavo_testdirectory
       kavo_testsupport kavo_core)
add_dependencies(svcprobe_test svcprobe)
target_compile_definitions(svcprobe_test PRIVATE
  SVCPROBE_PATH="$<TARGET_FILE:svcprobe>")
