# Keys (cached per build tree) and certificates for every test that needs
# a PKI.
add_library(kavo_testcertpki STATIC ${CMAKE_CURRENT_LIST_DIR}/pki.cc)
target_include_directories(kavo_testcertpki PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kavo_testcertpki PUBLIC OpenSSL::Crypto)
