# The system tests: two security servers, the directory, web servers and
# SOAP stacks on one machine (tools/kavosys.py); kavo_systree writes each
# server's configuration tree with the tree's own writers.
kavo_program(kavo_systree SOURCES ${CMAKE_CURRENT_LIST_DIR}/systree.cc
  DEPS kavo_core)
target_include_directories(kavo_systree PRIVATE ${PROJECT_SOURCE_DIR})

# Each file runs in a harness of its own (fresh namespaces, trees, logs).
# They skip (status 77) while servgate or askgate is not built.  servgate
# admits connections only while "/proc/stat" shows idle CPU; the machine's
# load is not what these tests judge, and they run with a stand-in that
# always shows it idle (--idle-cpu).  The flood judges whether good queries
# keep flowing beside 160 hung ones, which needs the programs at their real
# speed beside the real machine: it reads "/proc/stat" itself, a sanitizer
# build spends several times the CPU per askgate start, and the machine,
# not servgate, decides.
set(system_cases road attachments kill faults)
if(NOT KAVO_SANITIZE)
  list(APPEND system_cases flood)
endif()
foreach(case IN LISTS system_cases)
  set(idle_cpu --idle-cpu)
  if(case STREQUAL "flood")
    set(idle_cpu)
  endif()
  add_test(NAME system_${case}
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/kavosys.py run
            ${idle_cpu} --build ${CMAKE_BINARY_DIR} -
            -- /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_${case}.py)
  set_tests_properties(system_${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endforeach()
