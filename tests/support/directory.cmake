# The test directory (nsd or the scripted DNS server) for tests that look
# things up in DNS.
add_library(kavo_testdirectory STATIC ${CMAKE_CURRENT_LIST_DIR}/directory.cc)
target_link_libraries(kavo_testdirectory PUBLIC kavo_testsupport kavo_core)
