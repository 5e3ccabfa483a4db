// The SOAP message record's error library SOAPM: its codes and the raise,
// load and unload routines, apart from the record so that the common
// start-up can load the texts without linking the SOAP layer.
#ifndef KAVO_PROXYLIB_SOAP_SOAP_MESSAGE_ERR_H
#define KAVO_PROXYLIB_SOAP_SOAP_MESSAGE_ERR_H

#include "core/errlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// The soap-message error library.
void ERR_SOAPM_error(int function, int reason, const char *file, int line);
void ERR_load_SOAPM_strings(void);
void ERR_unload_SOAPM_strings(void);
extern ERRLIB_LIBRARY SOAPM_error_library;

#ifdef __cplusplus
}
#endif

#define SOAPMerr(f, r) ERR_SOAPM_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

// Soap-message library: function codes.
#define SOAPM_F_CERATE_META_QUERY_RESPONSE_XML 100
#define SOAPM_F_CREATE_ASYNC_ACKNOWLEDGEMENT 101
#define SOAPM_F_SOAPM_CHECK_CONSISTENCY 102
#define SOAPM_F_SOAPM_NEW 103
#define SOAPM_F_SOAP_MESSAGE_ACE_NEW 104
#define SOAPM_F_SOAP_MESSAGE_SLA_NEW 105
#define SOAPM_F_CERATE_GET_PRODUCER_SLA_RESPONSE_XML 106

// Soap-message library: reasons.
#define SOAPM_R_HEADER_FIELDS_DO_NOT_MATCH 100
#define SOAPM_R_INTERNAL_ERROR 101
#define SOAPM_R_MALLOC_FAILURE 102
#define SOAPM_R_QUERY_HAS_INVALID_TYPE 103
#define SOAPM_R_REQUIRED_INQUIRY_TAG_IS_MISSING 104
#define SOAPM_R_REQUIRED_REQUEST_TAG_IS_MISSING 105
#define SOAPM_R_RESPONSE_HAS_INVALID_TYPE 106

#endif
