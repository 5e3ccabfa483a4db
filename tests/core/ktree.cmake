kavo_test(semlock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/semlock_test.cc
  DEPS kavo_core)
kavo_test(crypto_utils_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_utils_test.cc
  DEPS kavo_core)
kavo_test(globalstring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/globalstring_test.cc
  DEPS kavo_core)
kavo_test(ktree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ktree_test.cc
  DEPS kavo_core)
