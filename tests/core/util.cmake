kavo_test(utilities_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/utilities_test.cc DEPS kavo_core)
# The date tests make mktime fail through a wrapper.
target_link_options(utilities_test PRIVATE -Wl,--wrap=mktime)
kavo_test(xxxcode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xxxcode_test.cc DEPS kavo_core)
kavo_test(digest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest_test.cc DEPS kavo_core)
kavo_test(httphc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/httphc_test.cc DEPS kavo_core)
kavo_test(daemon_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_test.cc DEPS kavo_core)
