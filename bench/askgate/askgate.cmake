if(KAVO_BENCH)
  # Only OpenSSL: the floor shares none of the code it judges.
  add_executable(askgate_startup_floor
    ${CMAKE_CURRENT_LIST_DIR}/startup_floor.cc)
  target_link_libraries(askgate_startup_floor PRIVATE OpenSSL::SSL
    OpenSSL::Crypto)
  # The CGI floor of askgate's query (askgate_bench) and of the road
  # (bench/system/road_bench.py): only OpenSSL.
  add_executable(askgate_cgi_floor ${CMAKE_CURRENT_LIST_DIR}/cgi_floor.cc)
  target_link_libraries(askgate_cgi_floor PRIVATE OpenSSL::SSL
    OpenSSL::Crypto)
  add_executable(askgate_bench ${CMAKE_CURRENT_LIST_DIR}/askgate_bench.cc)
  target_link_libraries(askgate_bench PRIVATE kavo_testaskgate kavo_core)
  target_compile_definitions(askgate_bench PRIVATE
    ASKGATE_PATH="$<TARGET_FILE:askgate>"
    FLOOR_PATH="$<TARGET_FILE:askgate_startup_floor>"
    CGI_FLOOR_PATH="$<TARGET_FILE:askgate_cgi_floor>")
  add_dependencies(askgate_bench askgate askgate_startup_floor
    askgate_cgi_floor chaind)
endif()
