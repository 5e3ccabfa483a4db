/*
 * Gives the secure-log client its error texts and its way of raising errors. ERR_SLOG_error raises
 * a numeric function and reason pair against SLOG_error_library, the one object that raising,
 * loading and unloading share. That object is built from two tables that map the numeric codes to
 * names and texts. A code added to the header needs a row in the matching table, or no text goes
 * with it.
 */
#include "proxylib/security/securelog_err.h"

namespace {

// Function names and reason texts reach peers in faults: keep them exactly
// as published.
const ERRLIB_FUNCTION kFunctions[] = {
    {SLOG_F_SLOG_LOG_SIGNED_MESSAGE, "SLOG_LOG_SIGNED_MESSAGE"},
    {SLOG_F_SLOG_ROTATE_LOCK, "SLOG_ROTATE_LOCK"},
    {SLOG_F_SLOG_ENCRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE,
     "SLOG_ENCRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE"},
    {SLOG_F_SLOG_EXTRACT_MESSAGE_INFO, "SLOG_EXTRACT_MESSAGE_INFO"},
    {SLOG_F_SLOG_ENCRYPT_SIGNED_MESSAGE, "SLOG_ENCRYPT_SIGNED_MESSAGE"},
    {SLOG_F_SLOG_DECRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE,
     "SLOG_DECRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE"},
    {SLOG_F_SLOG_CREATE, "SLOG_CREATE"},
    {0, nullptr}};

// One row per reason code, ended by the {0, nullptr} row, which must stay last. Rows are tied to
// callers through the code in the first column, so their order carries no meaning.
const ERRLIB_REASON kReasons[] = {
    {SLOG_R_BIO_WRITE_FAILED, "bio write failed"},
    {SLOG_R_CANNOT_CONNECT, "cannot connect"},
    {SLOG_R_CANNOT_DERIVE_KEY_FOR_LOCK, "cannot derive key for lock"},
    {SLOG_R_CANNOT_ENCODE_SIGNED_MESSAGE, "cannot encode signed message"},
    {SLOG_R_CANNOT_SET_NONBLOCK, "cannot set nonblock"},
    {SLOG_R_NEGATIVE_RESPONSE_FROM_CHAIND, "negative response from chaind"},
    {SLOG_R_NO_RESPONSE_FROM_CHAIND, "no response from chaind"},
    {SLOG_R_CANNOT_COPY_MESSAGE_INFO, "cannot copy message info"},
    {SLOG_R_CANNOT_EXTRACT_MESSAGE_INFO, "cannot extract message info"},
    {SLOG_R_INVALID_INPUT_STRUCTURE, "invalid input structure"},
    {SLOG_R_CANNOT_CREATE_SIGNED_MESSAGE, "cannot create signed message"},
    {SLOG_R_CANNOT_EXTRACT_XML_MESSAGE, "cannot extract xml message"},
    {SLOG_R_CANNOT_EXTRACT_QUERY_ID, "cannot extract query id"},
    {SLOG_R_CANNOT_EXTRACT_QUERY_NAME, "cannot extract query name"},
    {SLOG_R_CANNOT_EXTRACT_SENDER, "cannot extract sender"},
    {SLOG_R_CANNOT_EXTRACT_USER_ID, "cannot extract user id"},
    {SLOG_R_CANNOT_COPY_CERT_ISSUER_NAME, "cannot copy cert issuer name"},
    {SLOG_R_CANNOT_COPY_CERT_KEY_ALGORITHM, "cannot copy cert key algorithm"},
    {SLOG_R_CANNOT_COPY_CERT_SERIAL, "cannot copy cert serial"},
    {SLOG_R_CANNOT_ENCODE_INPUT_DATA, "cannot encode input data"},
    {SLOG_R_CANNOT_ENCRYPT, "cannot encrypt"},
    {SLOG_R_CANNOT_INIT_ENCRYPTION, "cannot init encryption"},
    {SLOG_R_CANNOT_SET_ALGORITHM_OID, "cannot set algorithm oid"},
    {SLOG_R_CANNOT_SET_ALGORITHM_PARAMETERS, "cannot set algorithm parameters"},
    {SLOG_R_CANNOT_CLEANUP_CIPHER, "cannot cleanup cipher"},
    {SLOG_R_CANNOT_DECODE_RESULT, "cannot decode result"},
    {SLOG_R_CANNOT_DECRYPT, "cannot decrypt"},
    {SLOG_R_CANNOT_INIT_DECRYPTION, "cannot init decryption"},
    {SLOG_R_INVALID_OR_UNSUPPORTED_CIPHER, "invalid or unsupported cipher"},
    {SLOG_R_INVALID_TYPE_OF_INPUT_STRUCTURE, "invalid type of input structure"},
    {SLOG_R_CANNOT_ENCRYPT_SIGNED_MESSAGE, "cannot encrypt signed message"},
    {SLOG_R_CANNOT_SET_SOCKET_NAME, "cannot set socket name"},
    {SLOG_R_CANNOT_EXTRACT_SOAP_MESSAGE, "cannot extract soap message"},
    {0, nullptr}};

}  // namespace

extern "C" {

// Defined with C linkage outside the unnamed namespace, while the tables it is built from stay
// private to this file.
ERRLIB_LIBRARY SLOG_error_library =
    ERRLIB_DEFINE("Kavo secure log", kFunctions, kReasons);

// Takes file and line from the caller, so the error points at the place that failed and not at
// this wrapper.
void ERR_SLOG_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&SLOG_error_library, function, reason, file, line);
}
// Registers the same object that ERR_SLOG_error raises against, so loaded texts and raised codes
// belong together.
void ERR_load_SLOG_strings(void) { ERRLIB_load(&SLOG_error_library); }
// Counterpart of ERR_load_SLOG_strings, on the same library object.
void ERR_unload_SLOG_strings(void) { ERRLIB_unload(&SLOG_error_library); }

}  // extern "C"
