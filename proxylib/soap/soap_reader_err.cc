/*
 * Ties the numeric codes of the SOAPR error library to their texts and puts one library object
 * behind its raise, load and unload routines. Two tables, one for functions and one for reasons,
 * are bound into that object, and each routine passes its address to the matching ERRLIB call. A
 * code added to the header needs a row in the matching table here, above the closing zero row.
 */
#include "proxylib/soap/soap_reader_err.h"

namespace {

// Function names and reason texts reach peers in faults: keep them exactly
// as published.
const ERRLIB_FUNCTION kFunctions[] = {
    {SOAPR_F_CHECK_HEADER_CONSISTENCY, "CHECK_HEADER_CONSISTENCY"},
    {SOAPR_F_CHECK_STRING_ARRAY_SIZE, "CHECK_STRING_ARRAY_SIZE"},
    {SOAPR_F_CREATE_FROM_XML, "CREATE_FROM_XML"},
    {SOAPR_F_CTX_NEW, "CTX_NEW"},
    {SOAPR_F_FIX_USER_ID, "FIX_USER_ID"},
    {SOAPR_F_INSERT_XML_SEGMENT_BEFORE_TAG, "INSERT_XML_SEGMENT_BEFORE_TAG"},
    {SOAPR_F_MATCH_QUERY_NAMES, "MATCH_QUERY_NAMES"},
    {SOAPR_F_PROCESS_FAULT_NODE, "PROCESS_FAULT_NODE"},
    {SOAPR_F_PROCESS_HEADER_SUB_NODE, "PROCESS_HEADER_SUB_NODE"},
    {SOAPR_F_SEARCH_FOR_BODY_SUB_TAGS, "SEARCH_FOR_BODY_SUB_TAGS"},
    {SOAPR_F_SEARCH_FOR_BODY_TAG, "SEARCH_FOR_BODY_TAG"},
    {SOAPR_F_SEARCH_FOR_ENVELOPE_TAG, "SEARCH_FOR_ENVELOPE_TAG"},
    {SOAPR_F_SEARCH_FOR_FAULT_SUB_TAGS, "SEARCH_FOR_FAULT_SUB_TAGS"},
    {SOAPR_F_SEARCH_FOR_FAULT_SUB_TAG_VALUE, "SEARCH_FOR_FAULT_SUB_TAG_VALUE"},
    {SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE,
     "SEARCH_FOR_HEADER_SUB_TAG_VALUE"},
    {SOAPR_F_SEARCH_FOR_HEADER_TAG, "SEARCH_FOR_HEADER_TAG"},
    {SOAPR_F_SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_SUB_TAGS,
     "SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_SUB_TAGS"},
    {SOAPR_F_SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG_VALUE,
     "SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG_VALUE"},
    {SOAPR_F_SEARCH_FOR_INPUT_REQUEST_TAG_ONLY,
     "SEARCH_FOR_INPUT_REQUEST_TAG_ONLY"},
    {SOAPR_F_SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG,
     "SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG"},
    {SOAPR_F_REPLACE_CONSUMER, "REPLACE_CONSUMER"},
    {0, nullptr},
};

// Reasons are numbered apart from functions, and both ranges start at 100, so a number means
// nothing without its table. Function 102 with reason 107 reads CREATE_FROM_XML, "too many
// attributes in an element"; with the two swapped it still compiles, but reads PROCESS_FAULT_NODE,
// "cannot insert xml segment".
const ERRLIB_REASON kReasons[] = {
    {SOAPR_R_CANNOT_CREATE_XML_READER, "cannot create xml reader"},
    {SOAPR_R_CANNOT_GET_USER_SEAL_CERT, "cannot get user seal cert"},
    {SOAPR_R_CANNOT_INSERT_XML_SEGMENT, "cannot insert xml segment"},
    {SOAPR_R_INVALID_SOAP_MESSAGE, "invalid soap message"},
    {SOAPR_R_MALLOC_FAILURE, "malloc failure"},
    {SOAPR_R_CANNOT_FIND_CONSUMER, "cannot find consumer"},
    {SOAPR_R_INVALID_SOAP_ENCODING, "invalid soap encoding"},
    {SOAPR_R_TOO_MANY_ATTRIBUTES, "too many attributes in an element"},
    {SOAPR_R_TOO_MANY_NAMESPACES, "too many namespace declarations in scope"},
    {SOAPR_R_TOO_MUCH_NAMESPACE_LOOKUP,
     "too much namespace look-up work for the message's size"},
    {0, nullptr},
};

}  // namespace

extern "C" {

ERRLIB_LIBRARY SOAPR_error_library =
    ERRLIB_DEFINE("Kavo soap reader", kFunctions, kReasons);

// The place is a parameter because SOAPRerr expands OPENSSL_FILE and OPENSSL_LINE where it is
// written; taken here, they would name this function for every error.
void ERR_SOAPR_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&SOAPR_error_library, function, reason, file, line);
}

void ERR_load_SOAPR_strings(void) { ERRLIB_load(&SOAPR_error_library); }

// Must be given the same object as the load routine.
void ERR_unload_SOAPR_strings(void) { ERRLIB_unload(&SOAPR_error_library); }

}  // extern "C"
