# linkfetch as lighttpd runs it, called with curl: URI mode against a web
# server in a network namespace of its own, producer mode against the
# producer peer of the askgate tests.
kavo_test(linkfetch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/linkfetch_test.cc
  DEPS kavo_testaskgate kavo_linkfetch kavo_core)
add_dependencies(linkfetch_test linkfetch)
target_compile_definitions(linkfetch_test PRIVATE
  LINKFETCH_PATH="$<TARGET_FILE:linkfetch>")
kavo_test(linkfetch_servgate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linkfetch_servgate_test.cc
  DEPS kavo_sg_harness kavo_certstore kavo_core)
add_dependencies(linkfetch_servgate_test linkfetch)
target_compile_definitions(linkfetch_servgate_test PRIVATE
  LINKFETCH_PATH="$<TARGET_FILE:linkfetch>")
