# Glue shared by the Ruby extension modules.  Ruby's headers come from
# ruby-dev; the modules never link libruby: the interpreter that loads them
# provides its entry points.
pkg_check_modules(RUBY REQUIRED ruby-3.1)
add_library(kavo_ruby_headers INTERFACE)
target_include_directories(kavo_ruby_headers INTERFACE ${RUBY_INCLUDE_DIRS})

kavo_library(kavo_rbglue SOURCES ${CMAKE_CURRENT_LIST_DIR}/rbglue.cc
  DEPS kavo_ruby_headers)
# Ruby's headers leave parameters unused.
target_compile_options(kavo_rbglue PRIVATE -fvisibility=hidden -Wno-unused-parameter)

# Ruby raises its exceptions with a longjmp that the sanitizer runtime does
# not see, so frames of the glue would stay poisoned after a raise and the
# uninstrumented interpreter would trip over them later: the glue gets no
# stack instrumentation (heap and the core library keep theirs).
set(KAVO_RUBY_GLUE_SANITIZE_OPTIONS "")
if(KAVO_SANITIZE OR KAVO_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(KAVO_RUBY_GLUE_SANITIZE_OPTIONS -mllvm -asan-stack=0)
  else()
    set(KAVO_RUBY_GLUE_SANITIZE_OPTIONS --param=asan-stack=0)
  endif()
  target_compile_options(kavo_rbglue PRIVATE ${KAVO_RUBY_GLUE_SANITIZE_OPTIONS})
endif()

# kavo_ruby_module(name SOURCES ... DEPS ...)
# A Ruby extension "<name>.so" in ${CMAKE_BINARY_DIR}/ruby.  Only Init_<name>
# is exported: the core library copied into each module stays private, so
# several modules in one interpreter never bind to each other's symbols.
function(kavo_ruby_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name}_ruby MODULE ${ARG_SOURCES})
  set_target_properties(${name}_ruby PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/ruby
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name}_ruby PRIVATE -Wno-unused-parameter
                         ${KAVO_RUBY_GLUE_SANITIZE_OPTIONS})
  target_link_options(${name}_ruby PRIVATE -Wl,--exclude-libs,ALL)
  target_link_libraries(${name}_ruby PRIVATE ${ARG_DEPS} kavo_rbglue kavo_ruby_headers)
endfunction()
