# The Ruby module's minitest suite (with Vigilwire loaded beside it), run by
# the system's ruby with the built modules on the load path; the sanitizer
# settings are the Ktree suite's.
if(KAVO_RUBY AND TARGET pairseal_ruby)
  add_test(NAME ruby_pairseal
           COMMAND ${KAVO_RUBY} -I ${CMAKE_BINARY_DIR}/ruby
                   ${CMAKE_CURRENT_LIST_DIR}/pairseal_test.rb)
  set_tests_properties(ruby_pairseal PROPERTIES ENVIRONMENT "${ktree_env}")
endif()
