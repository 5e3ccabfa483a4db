add_library(kavo_testsupport STATIC ${CMAKE_CURRENT_LIST_DIR}/testsupport.cc)
target_include_directories(kavo_testsupport PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(kavo_testsupport PRIVATE
  KAVO_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}")
target_link_libraries(kavo_testsupport PUBLIC kavo_core GTest::gtest)

# Private namespaces for tests (nsrun.h), the syslog capture, the
# stand-in mail agent and "/proc/stat"; kavo_nsrun is the same runner for shell and python.
target_sources(kavo_testsupport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nsrun.cc
  ${CMAKE_CURRENT_LIST_DIR}/syslog_capture.cc
  ${CMAKE_CURRENT_LIST_DIR}/fake_sendmail.cc
  ${CMAKE_CURRENT_LIST_DIR}/fake_cpu_stat.cc
  ${CMAKE_CURRENT_LIST_DIR}/sysv_cleanup.cc
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cc
  ${CMAKE_CURRENT_LIST_DIR}/lighttpd.cc
  ${CMAKE_CURRENT_LIST_DIR}/chaind.cc)
add_executable(kavo_nsrun ${CMAKE_CURRENT_LIST_DIR}/nsrun_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/nsrun.cc)
target_include_directories(kavo_nsrun PRIVATE ${PROJECT_SOURCE_DIR})
kavo_test(nsrun_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nsrun_test.cc)
