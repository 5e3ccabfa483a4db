// The SOAP reader's error library SOAPR (also raised by the text edits):
// its codes and the raise, load and unload routines, apart from the reader
// so that the common start-up can load the texts without linking it.
#ifndef KAVO_PROXYLIB_SOAP_SOAP_READER_ERR_H
#define KAVO_PROXYLIB_SOAP_SOAP_READER_ERR_H

#include "core/errlib.h"

#ifdef __cplusplus
extern "C" {
#endif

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
#define SOAPR_R_TOO_MANY_ATTRIBUTES 107
#define SOAPR_R_TOO_MANY_NAMESPACES 108
#define SOAPR_R_TOO_MUCH_NAMESPACE_LOOKUP 109

#endif
