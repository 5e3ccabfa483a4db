kavo_test(webvault_archive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cc
  DEPS kavo_webvault kavo_core ZLIB::ZLIB)
add_executable(webvault_audit_probe ${CMAKE_CURRENT_LIST_DIR}/audit_probe.cc)
target_link_libraries(webvault_audit_probe PRIVATE kavo_webvault)
kavo_test(webvault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webvault_test.cc
  DEPS kavo_webvault kavo_testweb kavo_core ZLIB::ZLIB)
add_dependencies(webvault_test webvault chaind webvault_audit_probe)
target_compile_definitions(webvault_test PRIVATE
  CHAIND_PATH="$<TARGET_FILE:chaind>"
  WEBVAULT_PATH="$<TARGET_FILE:webvault>"
  AUDIT_PROBE_PATH="$<TARGET_FILE:webvault_audit_probe>")
