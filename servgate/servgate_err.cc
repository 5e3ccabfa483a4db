/*
 * Gives the producer proxy its own section in the error library and keeps the process-wide
 * shutdown flag. Two static tables pair numeric function and reason codes with texts, and one
 * library object ties them to a name. Raising, loading and unloading all pass the address of that
 * same object, so a raised code and the registered texts belong together. The flag is independent
 * of the error part: one function sets it, another reads it, and it moves only from 0 to 1. The
 * functions and the library object have C linkage, while the tables and the flag stay private
 * here.
 */
#include "servgate/servgate_err.h"

#include <atomic>

namespace {

// Function names and reason texts reach peers in faults: keep them exactly
// as published, misspellings included.
const ERRLIB_FUNCTION kFunctions[] = {
    {PRODUCER_F_CREATE_ALLOWED_METHODS_LIST_RESPONSE,
     "CREATE_ALLOWED_METHODS_LIST_RESPONSE"},
    {PRODUCER_F_CREATE_CHI, "CREATE_CHI"},
    {PRODUCER_F_CREATE_GET_METHODS_RESPONSE, "CREATE_GET_METHODS_RESPONSE"},
    {PRODUCER_F_CREATE_GET_PRODUCER_ACL_RESPONSE,
     "CREATE_GET_PRODUCER_ACL_RESPONSE"},
    {PRODUCER_F_CREATE_GET_SERVICE_ACL_RESPONSE,
     "CREATE_GET_SERVICE_ACL_RESPONSE"},
    {PRODUCER_F_CREATE_GET_STATE_RESPONSE, "CREATE_GET_STATE_RESPONSE"},
    {PRODUCER_F_CREATE_SERVER_SSL, "CREATE_SERVER_SSL"},
    {PRODUCER_F_DOHANDSHAKE, "DOHANDSHAKE"},
    {PRODUCER_F_EXPORT_ACL_TO_VEMO, "EXPORT_ACL_TO_VEMO"},
    {PRODUCER_F_FORMAT_ACLS, "FORMAT_ACLS"},
    {PRODUCER_F_GET_ALLOWED_METHODS_LIST, "GET_ALLOWED_METHODS_LIST"},
    {PRODUCER_F_GET_SERVICE_ACL_LIST, "GET_SERVICE_ACL_LIST"},
    {PRODUCER_F_IS_DIRECTLY_ALLOWED_QUERY, "IS_DIRECTLY_ALLOWED_QUERY"},
    {PRODUCER_F_LOAD_PRODUCERS, "LOAD_PRODUCERS"},
    {PRODUCER_F_MAKE_GET_REQUEST, "MAKE_GET_REQUEST"},
    {PRODUCER_F_POCO_NEW, "POCO_new"},
    {PRODUCER_F_POCO_PUSH_GLOBAL_SEAL_CERT, "POCO_PUSH_GLOBAL_SEAL_CERT"},
    {PRODUCER_F_POCO_PUSH_LOCAL_SEAL_CERT, "POCO_PUSH_LOCAL_SEAL_CERT"},
    {PRODUCER_F_PODA_GET_CONNECTION_BIO, "PODA_GET_CONNECTION_BIO"},
    {PRODUCER_F_PODA_GET_TEMP_PROD, "PODA_GET_TEMP_PROD"},
    {PRODUCER_F_PODA_INIT_ADAPTER_QUERY, "PODA_INIT_ADAPTER_QUERY"},
    {PRODUCER_F_PODA_IS_SEAL_ALLOWED, "PODA_IS_SEAL_ALLOWED"},
    {PRODUCER_F_PODA_OPEN, "PODA_OPEN"},
    {PRODUCER_F_PODA_SIGN_MESSAGE, "PODA_SIGN_MESSAGE"},
    {PRODUCER_F_READ_ACLS, "READ_ACLS"},
    {PRODUCER_F_READ_CONFIGURATION, "READ_CONFIGURATION"},
    {PRODUCER_F_READ_QUERY_LIST, "READ_QUERY_LIST"},
    {PRODUCER_F_READ_REQUEST, "READ_REQUEST"},
    {PRODUCER_F_RECO_CHECK_GLOBAL_SEAL, "RECO_CHECK_GLOBAL_SEAL"},
    {PRODUCER_F_RECO_NEW, "RECO_new"},
    {PRODUCER_F_RECO_PROCESS_HUGE_RESPONSE, "RECO_PROCESS_HUGE_RESPONSE"},
    {PRODUCER_F_REFRESH_ACLS, "REFRESH_ACLS"},
    {PRODUCER_F_TDB_GET_THREAD_ID_LIST, "TDB_GET_THREAD_ID_LIST"},
    {PRODUCER_F_VERIFY_GROUP_CERTIFICATE, "VERIFY_GROUP_CERTIFICATE"},
    {PRODUCER_F_WRITE_RESPONSE, "WRITE_RESPONSE"},
    {0, nullptr}};

// Each row names its own code, so the position of a row carries no meaning and a new one may go
// anywhere before the closing {0, nullptr} row. The texts are the constant names in lower case
// with blanks for underscores. PRODUCER_R_MALLOC_FAILURE and PRODUCER_R_MALLOC_FAULURE are two
// separate reasons with two different texts; merging them would change what is reported for one of
// them.
const ERRLIB_REASON kReasons[] = {
    {PRODUCER_R_BAD_GROUP_CERTIFICATE, "bad group certificate"},
    {PRODUCER_R_CANNOT_ADD_CERTIFICATE, "cannot add certificate"},
    {PRODUCER_R_CANNOT_CHECK_SEAL_PERMISSION, "cannot check seal permission"},
    {PRODUCER_R_CANNOT_CREATE_CONNECTION, "cannot create connection"},
    {PRODUCER_R_CANNOT_CREATE_SSL_CONTEXT, "cannot create ssl context"},
    {PRODUCER_R_CANNOT_CREATE_DLBIO, "cannot create dlbio"},
    {PRODUCER_R_CANNOT_DUPLICATE_CERTIFICATE, "cannot duplicate certificate"},
    {PRODUCER_R_CANNOT_ENCODE_RESPONSE, "cannot encode response"},
    {PRODUCER_R_CANNOT_FIND_CERTIFICATE_ISSUER,
     "cannot find certificate issuer"},
    {PRODUCER_R_CANNOT_FORK, "cannot fork"},
    {PRODUCER_R_CANNOT_GENERATE_RESPONSE, "cannot generate response"},
    {PRODUCER_R_CANNOT_GET_ALLOWED_METHODS, "cannot get allowed methods"},
    {PRODUCER_R_CANNOT_GET_PRODUCER_ACL, "cannot get producer acl"},
    {PRODUCER_R_CANNOT_GET_PRODUCER_LIST, "cannot get producer list"},
    {PRODUCER_R_CANNOT_GET_SERVICE_ACL, "cannot get service acl"},
    {PRODUCER_R_CANNOT_INITIALIZE_ADAPTER_QUERY,
     "cannot initialize adapter query"},
    {PRODUCER_R_CANNOT_INITIALIZE_MUTEX, "cannot initialize mutex"},
    {PRODUCER_R_CANNOT_INITIALIZE_PROTOCOL, "cannot initialize protocol"},
    {PRODUCER_R_CANNOT_LOAD_ADAPTER_CONF, "cannot load adapter conf"},
    {PRODUCER_R_CANNOT_LOAD_ADAPTER_STATE, "cannot load adapter state"},
    {PRODUCER_R_CANNOT_LOAD_ADAPTER_TEST_PERIOD,
     "cannot load adapter test period"},
    {PRODUCER_R_CANNOT_LOAD_CA_KEY, "cannot load ca key"},
    {PRODUCER_R_CANNOT_LOAD_CERTIFICATE, "cannot load certificate"},
    {PRODUCER_R_CANNOT_LOAD_CONSUMER_TIMEOUT, "cannot load consumer timeout"},
    {PRODUCER_R_CANNOT_LOAD_KEY, "cannot load key"},
    {PRODUCER_R_CANNOT_LOAD_LOCAL_SEAL_CERT, "cannot load local seal cert"},
    {PRODUCER_R_CANNOT_LOAD_LOCAL_SEAL_STATUS, "cannot load local seal status"},
    {PRODUCER_R_CANNOT_LOAD_PRODUCER_INFO, "cannot load producer info"},
    {PRODUCER_R_CANNOT_LOAD_SIGN_CERTIFICATE, "cannot load sign certificate"},
    {PRODUCER_R_CANNOT_LOAD_SIGN_KEY_CARD_SERIAL_NUMBER,
     "cannot load sign key card serial number"},
    {PRODUCER_R_CANNOT_LOCK_CONFIGURATION, "cannot lock configuration"},
    {PRODUCER_R_CANNOT_OPEN_CONFIGURATION, "cannot open configuration"},
    {PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE, "cannot process huge response"},
    {PRODUCER_R_CANNOT_READ_ACL, "cannot read acl"},
    {PRODUCER_R_CANNOT_READ_ADAPTER_IP, "cannot read adapter ip"},
    {PRODUCER_R_CANNOT_READ_ADAPTER_URI, "cannot read adapter uri"},
    {PRODUCER_R_CANNOT_READ_CA_CERTS, "cannot read ca certs"},
    {PRODUCER_R_CANNOT_READ_GACL, "cannot read gacl"},
    {PRODUCER_R_CANNOT_READ_PROXY_NAME, "cannot read proxy name"},
    {PRODUCER_R_CANNOT_READ_QUERY_LIST, "cannot read query list"},
    {PRODUCER_R_CANNOT_READ_REQUEST, "cannot read request"},
    {PRODUCER_R_CANNOT_READ_ROLE, "cannot read role"},
    {PRODUCER_R_CANNOT_READ_SACL, "cannot read sacl"},
    {PRODUCER_R_CANNOT_READ_TRANSFORM, "cannot read transform"},
    {PRODUCER_R_CANNOT_SEND_RESPONSE, "cannot send response"},
    {PRODUCER_R_CANNOT_SEND_RESPONSE_HTTP_HEADERS,
     "cannot send response http headers"},
    {PRODUCER_R_CANNOT_SET_SESSION_ID_CONTEXT, "cannot set session id context"},
    {PRODUCER_R_CANNOT_SIGN_QUERY_RESPONSE, "cannot sign query response"},
    {PRODUCER_R_CANNOT_UNLOCK_CONFIGURATION, "cannot unlock configuration"},
    {PRODUCER_R_CANNOT_VERIFY_GROUP_RELATIONSHIP,
     "cannot verify group relationship"},
    {PRODUCER_R_CANNOT_WRITE_ACL, "cannot write acl"},
    {PRODUCER_R_CANNOT_WRITE_ACLS, "cannot write acls"},
    {PRODUCER_R_CANNOT_WRITE_CONSUMER_LIST, "cannot write consumer list"},
    {PRODUCER_R_CANNOT_WRITE_GACL, "cannot write gacl"},
    {PRODUCER_R_CANNOT_WRITE_GROUP_LIST, "cannot write group list"},
    {PRODUCER_R_CANNOT_WRITE_QUERY_LIST, "cannot write query list"},
    {PRODUCER_R_CANNOT_WRITE_SACL, "cannot write sacl"},
    {PRODUCER_R_EMPTY_URL, "empty url"},
    {PRODUCER_R_ERROR_EXTRACTING_DIR_NAME, "error extracting dir name"},
    {PRODUCER_R_ERROR_EXTRACTING_QUERY_NAME, "error extracting query name"},
    {PRODUCER_R_FORBIDDEN_FILE_NAME, "forbidden file name"},
    {PRODUCER_R_GLOBAL_SEAL_CERTIFICATE_IS_MISSING,
     "global seal certificate is missing"},
    {PRODUCER_R_HUGE_FAULTS_ARE_NOT_SUPPORTED, "huge faults are not supported"},
    {PRODUCER_R_INVALID_ACL_DATA, "invalid acl data"},
    {PRODUCER_R_INVALID_ADAPTER_URL, "invalid adapter url"},
    {PRODUCER_R_INVALID_FILE_NAME, "invalid file name"},
    {PRODUCER_R_INVALID_PRODUCER, "invalid producer"},
    {PRODUCER_R_INVALID_REQUEST, "invalid request"},
    {PRODUCER_R_INVALID_RESPONSE, "invalid response"},
    {PRODUCER_R_INVALID_RESPONSE_MESSAGE_TYPE, "invalid response message type"},
    {PRODUCER_R_INVALID_SCHEMA_URL, "invalid schema url"},
    {PRODUCER_R_MALLOC_FAILURE, "malloc failure"},
    {PRODUCER_R_MALLOC_FAULURE, "malloc faulure"},
    {PRODUCER_R_NO_THREADS_AVAILABLE, "no threads available"},
    {PRODUCER_R_PERMISSION_DENIED, "permission denied"},
    {PRODUCER_R_SCRIPT_RETURNED_ERROR, "script returned error"},
    {PRODUCER_R_SCRIPT_STOPPED_BY_SIGNAL, "script stopped by signal"},
    {PRODUCER_R_SCRIPT_TERMINATED_BY_SIGNAL, "script terminated by signal"},
    {0, nullptr}};

// Written once by the main thread, read by every thread without a lock;
// never cleared, so a waiter that saw 1 can give up for good.
std::atomic<int> shutting_down{0};

}  // namespace

extern "C" {

// The tables have internal linkage, so this object is the way by which code elsewhere reaches
// them. It has static storage and refers to static data, so it stays valid for the whole run and
// needs no allocation or release.
ERRLIB_LIBRARY PRODUCER_error_library =
    ERRLIB_DEFINE("Kavo producer proxy", kFunctions, kReasons);

// Adds the library to an error that the caller describes by codes alone: PRODUCER_F_CREATE_CHI
// with PRODUCER_R_INVALID_REQUEST stands for the texts "CREATE_CHI" and "invalid request". The
// file and line come in as arguments because taking them here would make every error point at this
// wrapper instead of the place that raised it. Function and reason are both plain int, so the
// compiler does not notice when they are swapped.
void ERR_PRODUCER_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&PRODUCER_error_library, function, reason, file, line);
}

// Hands the names and texts to the error library under the same object that ERR_PRODUCER_error
// raises with. Nothing is returned, so a caller cannot learn from this call how the loading went.
void ERR_load_PRODUCER_strings(void) { ERRLIB_load(&PRODUCER_error_library); }

// Counterpart of ERR_load_PRODUCER_strings; it must pass the very same object, or the registration
// made there would not be the one taken back. No count of loads is kept here: each call goes
// straight to the error library.
void ERR_unload_PRODUCER_strings(void) {
  ERRLIB_unload(&PRODUCER_error_library);
}

// Returns 0 until setShuttingDown has run and 1 from then on. It does not block, and a 0 may be
// out of date as soon as it is returned, so a long-running loop has to ask again on each round.
// The acquire order pairs with the release store in setShuttingDown: a thread that reads 1 also
// sees everything the setting thread wrote before it set the flag.
int isShuttingDown(void) {
  return shutting_down.load(std::memory_order_acquire);
}

// Anything other threads should find ready once they see the flag must be written before this
// call, since the release store publishes only earlier writes. Calling it again just stores 1 once
// more. It wakes nobody: a thread that sleeps or is blocked notices the shutdown only when it next
// calls isShuttingDown.
void setShuttingDown(void) {
  shutting_down.store(1, std::memory_order_release);
}

}  // extern "C"
