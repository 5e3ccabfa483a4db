# Helpers shared by the per-module .cmake files.

# kavo_library(name SOURCES ... [DEPS ...])
# A static library of one module; DEPS are other kavo libraries or imported
# targets it links publicly.
function(kavo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} kavo_openssl Threads::Threads)
endfunction()

# kavo_test(name SOURCES ... [DEPS ...] [SHARDS n])
# A GoogleTest executable registered with CTest case by case.  Under the
# sanitizers every process start is costly: the binary runs once, or as n
# GoogleTest shards when its cases together take longer than one test may.
function(kavo_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kavo_testsupport GTest::gtest GTest::gtest_main)
  if(KAVO_SANITIZE AND ARG_SHARDS)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_${shard} COMMAND ${name})
      set_tests_properties(${name}_${shard} PROPERTIES ENVIRONMENT
        "KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  elseif(KAVO_SANITIZE)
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

# kavo_xml2: libxml2 as the modules link it.  Shared by default; a program
# marked with kavo_lean_link gets the static archives of libxml2 and of what
# it needs (ICU, zlib, lzma) instead, resolved per program through the
# target property KAVO_LEAN_LINK.
function(kavo_link_targets)
  kavo_xml2_target()
  # kavo_openssl: OpenSSL as the modules link it; static archives for a
  # program marked with kavo_lean_link when KAVO_STATIC_OPENSSL is on.
  add_library(kavo_openssl INTERFACE)
  find_library(KAVO_STATIC_ssl NAMES libssl.a)
  find_library(KAVO_STATIC_crypto NAMES libcrypto.a)
  if(KAVO_STATIC_OPENSSL AND KAVO_LEAN_PROGRAMS AND KAVO_STATIC_ssl AND KAVO_STATIC_crypto
     AND NOT KAVO_SANITIZE AND NOT KAVO_FUZZ)
    set(lean "$<BOOL:$<TARGET_PROPERTY:KAVO_LEAN_LINK>>")
    target_link_libraries(kavo_openssl INTERFACE
      "$<${lean}:${KAVO_STATIC_ssl}>" "$<${lean}:${KAVO_STATIC_crypto}>"
      "$<$<NOT:${lean}>:OpenSSL::SSL>" "$<$<NOT:${lean}>:OpenSSL::Crypto>")
  else()
    target_link_libraries(kavo_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  endif()
endfunction()

function(kavo_xml2_target)
  add_library(kavo_xml2 INTERFACE)
  set(lean "$<BOOL:$<TARGET_PROPERTY:KAVO_LEAN_LINK>>")
  set(archives)
  set(found TRUE)
  foreach(lib xml2 icuuc icudata z lzma)
    find_library(KAVO_STATIC_${lib} NAMES lib${lib}.a)
    if(NOT KAVO_STATIC_${lib})
      set(found FALSE)
    endif()
    list(APPEND archives ${KAVO_STATIC_${lib}})
  endforeach()
  if(KAVO_SANITIZE OR KAVO_FUZZ OR NOT KAVO_LEAN_PROGRAMS OR NOT found)
    target_link_libraries(kavo_xml2 INTERFACE PkgConfig::LIBXML2)
    return()
  endif()
  foreach(archive IN LISTS archives)
    target_link_libraries(kavo_xml2 INTERFACE "$<${lean}:${archive}>")
  endforeach()
  target_link_libraries(kavo_xml2 INTERFACE "$<${lean}:m>"
                        "$<$<NOT:${lean}>:PkgConfig::LIBXML2>")
  target_include_directories(kavo_xml2 INTERFACE ${LIBXML2_INCLUDE_DIRS})
endfunction()

# kavo_lean_link(target)
# For a program started once per query, where the dynamic loader's work is
# part of every query: libxml2 with ICU, zlib and lzma, libstdc++ and
# libgcc linked in statically, and only the shared objects it uses.  The
# executable stays position independent: at a fixed address it would save
# another 8% of the start's page faults, but lose address randomisation
# in a program that parses what any caller sends.  On a virtual machine every page the loader
# relocates costs a fault and a TLB flush: this removes eight of the
# program's twelve shared objects and their relocations (a fifth of the
# start-up's page faults).  OpenSSL stays shared unless KAVO_STATIC_OPENSSL
# is on (a quarter fewer page faults again, but then OpenSSL's security
# updates reach the program only with a rebuild); the C library stays
# shared.  Relative relocations are packed (DT_RELR, glibc 2.36): the
# loader reads 4 KB of them instead of 200 KB at every start.
function(kavo_lean_link target)
  if(KAVO_SANITIZE OR KAVO_FUZZ OR NOT KAVO_LEAN_PROGRAMS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES KAVO_LEAN_LINK ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                      -Wl,--as-needed -Wl,-O1 -Wl,-z,pack-relative-relocs)
endfunction()
