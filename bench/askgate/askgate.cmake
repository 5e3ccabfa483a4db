if(KAVO_BENCH)
  add_executable(askgate_startup_baseline
    ${CMAKE_CURRENT_LIST_DIR}/startup_baseline.cc)
  target_link_libraries(askgate_startup_baseline PRIVATE kavo_certstore
    kavo_core)
  add_executable(askgate_bench ${CMAKE_CURRENT_LIST_DIR}/askgate_bench.cc)
  target_link_libraries(askgate_bench PRIVATE kavo_testaskgate kavo_core)
  target_compile_definitions(askgate_bench PRIVATE
    ASKGATE_PATH="$<TARGET_FILE:askgate>"
    BASELINE_PATH="$<TARGET_FILE:askgate_startup_baseline>")
  add_dependencies(askgate_bench askgate askgate_startup_baseline chaind)
endif()
