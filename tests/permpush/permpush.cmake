# permpush against producer security servers played by the askgate tests'
# producer peer (and servgate itself where it is built).
kavo_test(permpush_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/permpush_test.cc
  DEPS kavo_testaskgate kavo_permpush kavo_certstore kavo_core)
add_dependencies(permpush_test permpush)
target_compile_definitions(permpush_test PRIVATE
  PERMPUSH_PATH="$<TARGET_FILE:permpush>")
kavo_test(permpush_servgate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/permpush_servgate_test.cc
  DEPS kavo_sg_harness kavo_permpush kavo_certstore kavo_core)
add_dependencies(permpush_servgate_test permpush)
target_compile_definitions(permpush_servgate_test PRIVATE
  PERMPUSH_PATH="$<TARGET_FILE:permpush>")
