# The Ruby module's minitest suite against a python datagram listener; the
# sanitizer settings are the Ktree suite's.
if(KAVO_RUBY AND TARGET vigilwire_ruby)
  add_test(NAME ruby_vigilwire
           COMMAND ${KAVO_RUBY} -I ${CMAKE_BINARY_DIR}/ruby
                   ${CMAKE_CURRENT_LIST_DIR}/vigilwire_test.rb)
  set_tests_properties(ruby_vigilwire PROPERTIES ENVIRONMENT "${ktree_env}")
endif()
