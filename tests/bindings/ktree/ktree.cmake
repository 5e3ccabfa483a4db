# The Ruby module's minitest suite, run by the system's ruby with the built
# module on the load path.
find_program(KAVO_RUBY ruby)
if(KAVO_RUBY AND TARGET ktree_ruby)
  set(ktree_env "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(KAVO_SANITIZE)
    # The interpreter is not instrumented: the compiler's own sanitizer
    # runtime must come first (a runtime of the other compiler mismatches).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang's shared ASan runtime carries the UBSan handlers as well.
      execute_process(COMMAND ${CMAKE_CXX_COMPILER}
                              -print-file-name=libclang_rt.asan-x86_64.so
                      OUTPUT_VARIABLE kavo_sanitizer_runtime
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
    else()
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                      OUTPUT_VARIABLE kavo_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                      OUTPUT_VARIABLE kavo_libubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(kavo_sanitizer_runtime "${kavo_libasan}:${kavo_libubsan}")
    endif()
    list(APPEND ktree_env "LD_PRELOAD=${kavo_sanitizer_runtime}"
                          "ASAN_OPTIONS=detect_leaks=0")
  endif()
  add_test(NAME ruby_ktree
           COMMAND ${KAVO_RUBY} -I ${CMAKE_BINARY_DIR}/ruby
                   ${CMAKE_CURRENT_LIST_DIR}/ktree_test.rb)
  set_tests_properties(ruby_ktree PROPERTIES ENVIRONMENT "${ktree_env}")
endif()
