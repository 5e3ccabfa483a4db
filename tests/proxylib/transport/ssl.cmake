# The test PKI and handshake helpers of the TLS tests.
add_library(kavo_testpki STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_pki.cc)
target_link_libraries(kavo_testpki PUBLIC kavo_testcertpki kavo_testsupport OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_include_directories(kavo_testpki PUBLIC ${PROJECT_SOURCE_DIR})

kavo_test(ssl_utils_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_utils_test.cc
  DEPS kavo_ssl kavo_chi kavo_testpki kavo_testdirectory)
kavo_test(ssl_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_session_test.cc
  DEPS kavo_ssl)
kavo_test(client_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_context_test.cc
  DEPS kavo_client_context kavo_testpki)
