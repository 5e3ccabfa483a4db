# askgate against real peers: lighttpd running it as a CGI, nsd serving the
# directory, chaind keeping the query log and producer_peer.py playing the
# producer's security server.
add_library(kavo_testaskgate STATIC ${CMAKE_CURRENT_LIST_DIR}/askgate_world.cc)
target_link_libraries(kavo_testaskgate PUBLIC kavo_testpki kavo_testdirectory kavo_testweb
  kavo_testsupport kavo_certstore kavo_slog kavo_sigm kavo_core
  GTest::gtest)
target_include_directories(kavo_testaskgate PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(kavo_testaskgate PRIVATE
  ASKGATE_PATH="$<TARGET_FILE:askgate>" CHAIND_PATH="$<TARGET_FILE:chaind>")
add_dependencies(kavo_testaskgate askgate chaind)

kavo_test(askgate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/askgate_test.cc
  DEPS kavo_testaskgate kavo_testcertpki kavo_askgate kavo_swa kavo_chi
  kavo_core)
kavo_test(async_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_queue_test.cc
  DEPS kavo_asyncqueue kavo_core)
