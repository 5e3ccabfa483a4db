# The web servers of the HTTP tests (http_peer.py and lighttpd).
add_library(kavo_testweb STATIC ${CMAKE_CURRENT_LIST_DIR}/web_servers.cc)
target_link_libraries(kavo_testweb PUBLIC kavo_testsupport kavo_core
  GTest::gtest)
target_include_directories(kavo_testweb PUBLIC ${PROJECT_SOURCE_DIR})

kavo_test(adapter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/adapter_test.cc
  DEPS kavo_adapter kavo_testpki kavo_testweb kavo_testdirectory)
