# SOAP message record and reader.

# Hosts of the dialect namespaces: one setting for every program, since
# peers compare the namespace URIs as exact strings.
set(KAVO_SOAP_NS_HOST_KAVO "kavo.example.org" CACHE STRING
    "Host of the legacy (kavo:) SOAP header namespace")
set(KAVO_SOAP_NS_HOST_TVN_1 "tuvan.example.org" CACHE STRING
    "Host of the first (default) tvn: SOAP header namespace")
set(KAVO_SOAP_NS_HOST_TVN_2 "tuvan.example.net" CACHE STRING
    "Host of the second tvn: SOAP header namespace")
set(KAVO_SOAP_NS_HOST_TVN_3 "tuvan.example.com" CACHE STRING
    "Host of the third tvn: SOAP header namespace")

kavo_library(kavo_soap SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/soap_message.cc
  ${CMAKE_CURRENT_LIST_DIR}/soap_reader.cc
  DEPS kavo_soap_err kavo_core kavo_xml2)
# The record's and the reader's error libraries alone: the common start-up loads it in every
# program, the core-only ones included.
kavo_library(kavo_soap_err SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/soap_message_err.cc
  ${CMAKE_CURRENT_LIST_DIR}/soap_reader_err.cc
  DEPS kavo_core)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/soap_message.cc
  PROPERTIES COMPILE_DEFINITIONS
  "KAVO_SOAP_NS_HOST_KAVO=\"${KAVO_SOAP_NS_HOST_KAVO}\";KAVO_SOAP_NS_HOST_TVN_1=\"${KAVO_SOAP_NS_HOST_TVN_1}\";KAVO_SOAP_NS_HOST_TVN_2=\"${KAVO_SOAP_NS_HOST_TVN_2}\";KAVO_SOAP_NS_HOST_TVN_3=\"${KAVO_SOAP_NS_HOST_TVN_3}\"")
