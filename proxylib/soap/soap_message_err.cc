/*
 * Ties the numeric codes of the SOAPM error library to their texts and passes raise, load and
 * unload requests to the shared errlib code. All three routines work on one library object, which
 * is built from the two tables below.
 */
#include "proxylib/soap/soap_message_err.h"

namespace {

// Function names and reason texts reach peers in faults: keep them exactly
// as published, misspellings included.
const ERRLIB_FUNCTION kFunctions[] = {
    {SOAPM_F_CERATE_META_QUERY_RESPONSE_XML, "CERATE_META_QUERY_RESPONSE_XML"},
    {SOAPM_F_CREATE_ASYNC_ACKNOWLEDGEMENT, "CREATE_ASYNC_ACKNOWLEDGEMENT"},
    {SOAPM_F_SOAPM_CHECK_CONSISTENCY, "SOAPM_CHECK_CONSISTENCY"},
    {SOAPM_F_SOAPM_NEW, "SOAPM_new"},
    {SOAPM_F_SOAP_MESSAGE_ACE_NEW, "SOAP_MESSAGE_ACE_NEW"},
    {SOAPM_F_SOAP_MESSAGE_SLA_NEW, "SOAP_MESSAGE_SLA_NEW"},
    {SOAPM_F_CERATE_GET_PRODUCER_SLA_RESPONSE_XML,
     "CERATE_GET_PRODUCER_SLA_RESPONSE_XML"},
    {0, nullptr},
};

// Reasons are numbered apart from functions: 100 is a reason here and also a function code above.
// A new reason needs its define in the header and a row before the closing zero row.
const ERRLIB_REASON kReasons[] = {
    {SOAPM_R_HEADER_FIELDS_DO_NOT_MATCH, "header fields do not match"},
    {SOAPM_R_INTERNAL_ERROR, "internal error"},
    {SOAPM_R_MALLOC_FAILURE, "malloc failure"},
    {SOAPM_R_QUERY_HAS_INVALID_TYPE, "query has invalid type"},
    {SOAPM_R_REQUIRED_INQUIRY_TAG_IS_MISSING,
     "required inquiry tag is missing"},
    {SOAPM_R_REQUIRED_REQUEST_TAG_IS_MISSING,
     "required request tag is missing"},
    {SOAPM_R_RESPONSE_HAS_INVALID_TYPE, "response has invalid type"},
    {0, nullptr},
};

}  // namespace

extern "C" {

ERRLIB_LIBRARY SOAPM_error_library =
    ERRLIB_DEFINE("Kavo soap message", kFunctions, kReasons);

// SOAPMerr supplies file and line from where it is expanded, so the error names the caller's
// position, not this one.
void ERR_SOAPM_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&SOAPM_error_library, function, reason, file, line);
}

void ERR_load_SOAPM_strings(void) { ERRLIB_load(&SOAPM_error_library); }

void ERR_unload_SOAPM_strings(void) { ERRLIB_unload(&SOAPM_error_library); }

}  // extern "C"
