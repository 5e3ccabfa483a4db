// The SOAP reader: one forward pass of libxml2's text reader over a SOAP
// message that fills a SoapMessage and decides whether the text is an
// acceptable envelope of one of the two dialects.  No document tree is
// built, so messages of several megabytes are read in place.
#ifndef KAVO_PROXYLIB_SOAP_SOAP_READER_H
#define KAVO_PROXYLIB_SOAP_SOAP_READER_H

#include <stddef.h>

#include "proxylib/soap/soap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

// Elements the reader keeps track of, one bit each.
#define SOAPR_TAG_ENVELOPE 0x1
#define SOAPR_TAG_HEADER 0x2
#define SOAPR_TAG_BODY 0x4
#define SOAPR_TAG_CONSUMER 0x8
#define SOAPR_TAG_PRODUCER 0x10
#define SOAPR_TAG_CLERK 0x20
#define SOAPR_TAG_USER_ID 0x40
#define SOAPR_TAG_ID 0x80
#define SOAPR_TAG_SERVICE 0x100
#define SOAPR_TAG_ISSUE 0x200
#define SOAPR_TAG_ASYNC 0x400
#define SOAPR_TAG_ENCRYPT 0x800
#define SOAPR_TAG_ENCRYPTED 0x1000
#define SOAPR_TAG_ENCRYPT_CERT 0x2000
#define SOAPR_TAG_ENCRYPTED_CERT 0x4000
#define SOAPR_TAG_FAULT 0x8000
#define SOAPR_TAG_FAULTCODE 0x10000
#define SOAPR_TAG_FAULTACTOR 0x20000
#define SOAPR_TAG_FAULTSTRING 0x40000
#define SOAPR_TAG_DETAIL 0x80000
#define SOAPR_TAG_ENCODE 0x100000

// Parses the bytes (need not be NUL-terminated; data must not be null).
// Null on failure, with the reasons on the error queue and nothing left
// allocated.
SoapMessage *SOAPR_createFromXml(const char *xml_data, size_t size);

// The element's name in the dialect (nonzero: legacy); "unknown tag" for a
// value that is not one of the bits above.
const char *SOAPR_tagName(int rpc_encoded, unsigned int tag);

// A copy of the bytes with the hexadecimal references of the eight
// accented letters (U+00C4, U+00D5, U+00D6, U+00DC, U+00E4, U+00F5,
// U+00F6, U+00FC) replaced by their UTF-8 form; never longer than the
// input.  NUL-terminated, freed with OPENSSL_free; null when out of memory.
char *SOAPR_decodeCharRefs(const char *data, size_t size);

// The soap-reader error library (also raised by the text edits).
void ERR_SOAPR_error(int function, int reason, const char *file, int line);
void ERR_load_SOAPR_strings(void);
void ERR_unload_SOAPR_strings(void);
extern ERRLIB_LIBRARY SOAPR_error_library;

#ifdef __cplusplus
}
#endif

#define SOAPRerr(f, r) ERR_SOAPR_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

// Soap-reader library: function codes.
#define SOAPR_F_CHECK_HEADER_CONSISTENCY 100
#define SOAPR_F_CHECK_STRING_ARRAY_SIZE 101
#define SOAPR_F_CREATE_FROM_XML 102
#define SOAPR_F_CTX_NEW 103
#define SOAPR_F_FIX_USER_ID 104
#define SOAPR_F_INSERT_XML_SEGMENT_BEFORE_TAG 105
#define SOAPR_F_MATCH_QUERY_NAMES 106
#define SOAPR_F_PROCESS_FAULT_NODE 107
#define SOAPR_F_PROCESS_HEADER_SUB_NODE 108
#define SOAPR_F_SEARCH_FOR_BODY_SUB_TAGS 109
#define SOAPR_F_SEARCH_FOR_BODY_TAG 110
#define SOAPR_F_SEARCH_FOR_ENVELOPE_TAG 111
#define SOAPR_F_SEARCH_FOR_FAULT_SUB_TAGS 112
#define SOAPR_F_SEARCH_FOR_FAULT_SUB_TAG_VALUE 113
#define SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE 114
#define SOAPR_F_SEARCH_FOR_HEADER_TAG 115
#define SOAPR_F_SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_SUB_TAGS 116
#define SOAPR_F_SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG_VALUE 117
#define SOAPR_F_SEARCH_FOR_INPUT_REQUEST_TAG_ONLY 118
#define SOAPR_F_SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG 119
#define SOAPR_F_REPLACE_CONSUMER 120

// Soap-reader library: reasons.
#define SOAPR_R_CANNOT_CREATE_XML_READER 100
#define SOAPR_R_CANNOT_GET_USER_SEAL_CERT 101
#define SOAPR_R_CANNOT_INSERT_XML_SEGMENT 102
#define SOAPR_R_INVALID_SOAP_MESSAGE 103
#define SOAPR_R_MALLOC_FAILURE 104
#define SOAPR_R_CANNOT_FIND_CONSUMER 105
#define SOAPR_R_INVALID_SOAP_ENCODING 106

#endif
