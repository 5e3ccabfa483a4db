kavo_test(challenge_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/challenge_test.cc
  DEPS kavo_challenge kavo_core)
# The tools run for real on a pseudo-terminal inside private namespaces.
kavo_test(pwchange_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pwchange_test.cc
  DEPS kavo_challenge kavo_core)
target_compile_definitions(pwchange_test PRIVATE
  PWCHANGE_PATH="$<TARGET_FILE:pwchange>")
add_dependencies(pwchange_test pwchange)
kavo_test(bootunlock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bootunlock_test.cc
  DEPS kavo_challenge kavo_core)
target_compile_definitions(bootunlock_test PRIVATE
  BOOTUNLOCK_PATH="$<TARGET_FILE:bootunlock>")
add_dependencies(bootunlock_test bootunlock)
