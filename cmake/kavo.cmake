# Helpers shared by the per-module .cmake files.

# kavo_library(name SOURCES ... [DEPS ...])
# A static library of one module; DEPS are other kavo libraries or imported
# targets it links publicly.
function(kavo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endfunction()

# kavo_test(name SOURCES ... [DEPS ...])
# A GoogleTest executable registered with CTest case by case.
function(kavo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kavo_testsupport GTest::gtest GTest::gtest_main)
  if(KAVO_SANITIZE)
    # Under the sanitizers every process start is costly: one run per binary.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
                         ENVIRONMENT "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# kavo_program(name SOURCES ... [DEPS ...])
function(kavo_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# Include every <module>.cmake below the given top-level folders, in a
# stable order (targets may name targets that are declared later).
function(kavo_include_modules)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE fragments CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cmake")
    list(SORT fragments)
    foreach(fragment IN LISTS fragments)
      include(${fragment})
    endforeach()
  endforeach()
endfunction()

# kavo_fuzz(name SOURCES ... [DEPS ...])
# A libFuzzer target; only with -DKAVO_FUZZ=ON and clang, otherwise nothing.
# CI runs every target named fuzz_* briefly (tools/run-fuzz).
function(kavo_fuzz name)
  if(NOT KAVO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
