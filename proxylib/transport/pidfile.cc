/*
 * Gives errors under the PROXYLIB_ names their texts, brings the program's libraries up and down,
 * and keeps the pid file that stops a second copy of a program from starting. UTIL_initLibrary
 * checks the top and root directories, then readies OpenSSL, the error texts and libxml2;
 * UTIL_cleanupLibrary undoes enough of that for it to run again. UTIL_pidFileCreate clears a stale
 * file, creates a new one and keeps its descriptor locked; UTIL_pidFileRemove, also run at exit,
 * deletes it only while it still holds this process's number. The path and locked descriptor are
 * process-wide state without a mutex, so one thread should make these calls.
 */
#include "proxylib/transport/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <new>
#include <string>

#include "core/ktree.h"
#include "core/monitormessage.h"
#include "core/platform.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/security/securelog_err.h"
#include "proxylib/soap/soap_message_err.h"
#include "proxylib/soap/soap_reader_err.h"
#include "servgate/acl_err.h"
#include "servgate/antidos_err.h"

namespace {

// Pairs each function number with the name shown in error reports. A row with number 0 and a null
// name closes the table, so new rows go above it.
const ERRLIB_FUNCTION kFunctions[] = {
    {PROXYLIB_F_APOQ_GET_MIME_CONTENT_TYPE, "APOQ_GET_MIME_CONTENT_TYPE"},
    {PROXYLIB_F_APOQ_NEW, "APOQ_new"},
    {PROXYLIB_F_APOQ_READ_CHUNK, "APOQ_READ_CHUNK"},
    {PROXYLIB_F_APOQ_READ_SIMPLE_RESPONSE, "APOQ_READ_SIMPLE_RESPONSE"},
    {PROXYLIB_F_APOQ_SEND_MULTIPART_REQUEST, "APOQ_SEND_MULTIPART_REQUEST"},
    {PROXYLIB_F_APOQ_SEND_SIMPLE_REQUEST, "APOQ_SEND_SIMPLE_REQUEST"},
    {PROXYLIB_F_APO_CHECK_CONTENT_TYPE, "APO_CHECK_CONTENT_TYPE"},
    {PROXYLIB_F_APO_DO_SELECT, "APO_DO_SELECT"},
    {PROXYLIB_F_APO_MAKE_GET_REQUEST, "APO_MAKE_GET_REQUEST"},
    {PROXYLIB_F_APO_MAKE_REQUEST, "APO_MAKE_REQUEST"},
    {PROXYLIB_F_APO_NEW, "APO_new"},
    {PROXYLIB_F_APO_PREPARE_REQUEST, "APO_PREPARE_REQUEST"},
    {PROXYLIB_F_APO_PROCESS_REQUEST_IMPL, "APO_PROCESS_REQUEST_IMPL"},
    {PROXYLIB_F_APO_READ_HTTPS_PARAMETERS, "APO_READ_HTTPS_PARAMETERS"},
    {PROXYLIB_F_APO_SEND_FILE, "APO_SEND_FILE"},
    {PROXYLIB_F_CALCULATE_SIGNATURE, "CALCULATE_SIGNATURE"},
    {PROXYLIB_F_CALCULATE_SIGNAURE, "CALCULATE_SIGNAURE"},
    {PROXYLIB_F_CANNOT_GET_CERT_FILE_NAME, "CANNOT_GET_CERT_FILE_NAME"},
    {PROXYLIB_F_CARD_IN_READER_NEW, "CARD_IN_READER_NEW"},
    {PROXYLIB_F_CREATE_MANGLER_KEY, "CREATE_MANGLER_KEY"},
    {PROXYLIB_F_CREATE_URL, "CREATE_URL"},
    {PROXYLIB_F_DECRYPT_KEY, "DECRYPT_KEY"},
    {PROXYLIB_F_DELETE_CERT, "DELETE_CERT"},
    {PROXYLIB_F_DUMP_XML, "DUMP_XML"},
    {PROXYLIB_F_EXTRACT_IMPORTERD_KEY, "EXTRACT_IMPORTERD_KEY"},
    {PROXYLIB_F_FILE_PREFIX, "FILE_PREFIX"},
    {PROXYLIB_F_FREE_SPACE_AVAILABLE, "FREE_SPACE_AVAILABLE"},
    {PROXYLIB_F_GET_KEY_FOR_EXPORT, "GET_KEY_FOR_EXPORT"},
    {PROXYLIB_F_GET_MICROTIMESTAMP, "GET_MICROTIMESTAMP"},
    {PROXYLIB_F_MANGLE_XML, "MANGLE_XML"},
    {PROXYLIB_F_ORGS_KEYS_AND_CERTS_DATA_NEW, "ORGS_KEYS_AND_CERTS_DATA_NEW"},
    {PROXYLIB_F_ORGS_KEYS_AND_CERTS_STATE_NEW, "ORGS_KEYS_AND_CERTS_STATE_NEW"},
    {PROXYLIB_F_ORG_KEYS_AND_CERTS_DATA_NEW, "ORG_KEYS_AND_CERTS_DATA_NEW"},
    {PROXYLIB_F_ORG_KEYS_AND_CERTS_STATE_NEW, "ORG_KEYS_AND_CERTS_STATE_NEW"},
    {PROXYLIB_F_P11_FIND_CERTS_FOR_KEYS, "P11_FIND_CERTS_FOR_KEYS"},
    {PROXYLIB_F_P11_FIND_KEY, "P11_FIND_KEY"},
    {PROXYLIB_F_P11_INIT_CTX, "P11_INIT_CTX"},
    {PROXYLIB_F_P11_SELF_SIGN, "P11_SELF_SIGN"},
    {PROXYLIB_F_P15_CARDS_IN_READERS, "P15_CARDS_IN_READERS"},
    {PROXYLIB_F_P15_INIT_CARD_AND_GENERATE_KEY,
     "P15_INIT_CARD_AND_GENERATE_KEY"},
    {PROXYLIB_F_PREPARE_POST_BODY, "PREPARE_POST_BODY"},
    {PROXYLIB_F_READ_CA_CERTS, "READ_CA_CERTS"},
    {PROXYLIB_F_READ_CERT, "READ_CERT"},
    {PROXYLIB_F_READ_CONFIGURATION, "READ_CONFIGURATION"},
    {PROXYLIB_F_READ_ORGS_KEYS_AND_CERTS_DATA, "READ_ORGS_KEYS_AND_CERTS_DATA"},
    {PROXYLIB_F_READ_PRODUCER_KEY, "READ_PRODUCER_KEY"},
    {PROXYLIB_F_SEC_SESSION_FILENAME, "SEC_SESSION_FILENAME"},
    {PROXYLIB_F_SEC_WRITE_SESSION, "SEC_WRITE_SESSION"},
    {PROXYLIB_F_SET_MIME_MULTIPART_BODY, "SET_MIME_MULTIPART_BODY"},
    {PROXYLIB_F_SIGN_MANGLER_KEY, "SIGN_MANGLER_KEY"},
    {PROXYLIB_F_SWAR_NEW, "SWAR_new"},
    {PROXYLIB_F_SWAS_ADD_DATA, "SWAS_ADD_DATA"},
    {PROXYLIB_F_SWAS_FINISH_DATA, "SWAS_FINISH_DATA"},
    {PROXYLIB_F_SWAS_NEW, "SWAS_new"},
    {PROXYLIB_F_SWAS_SET_CHI, "SWAS_SET_CHI"},
    {PROXYLIB_F_SWAS_SET_FILE, "SWAS_SET_FILE"},
    {PROXYLIB_F_VERIFY_MANGLER_KEY, "VERIFY_MANGLER_KEY"},
    {PROXYLIB_F_VERIFY_SIGNATURE_VALUE, "VERIFY_SIGNATURE_VALUE"},
    {PROXYLIB_F_WRITE_CERT, "WRITE_CERT"},
    {PROXYLIB_F_KTREE_READ_ORGS_KEYS_AND_CERTS_DATA,
     "KTREE_READ_ORGS_KEYS_AND_CERTS_DATA"},
    {PROXYLIB_F_KTREE_READ_ORG_KEYS_AND_CERTS_DATA,
     "KTREE_READ_ORG_KEYS_AND_CERTS_DATA"},
    {0, nullptr},
};

// Kept sorted by text; every reason keeps its published number.
const ERRLIB_REASON kReasons[] = {
    {PROXYLIB_R_AGGREGATE_DB_ID_DOES_NOT_MATCH,
     "aggregate db id does not match"},
    {PROXYLIB_R_BIO_WRITE_FAILED, "bio write failed"},
    {PROXYLIB_R_CALCULATED_URL_TOO_LONG, "calculated url too long"},
    {PROXYLIB_R_CANNOT_ADD_ATTACHMENT_TO_SIGNED_MESSAGE,
     "cannot add attachment to signed message"},
    {PROXYLIB_R_CANNOT_ALLOCATE_BODY_BUFFER, "cannot allocate body buffer"},
    {PROXYLIB_R_CANNOT_BIND_TO_THE_CARD, "cannot bind to the card"},
    {PROXYLIB_R_CANNOT_CALCULATE_SIGNATURE, "cannot calculate signature"},
    {PROXYLIB_R_CANNOT_CONNECT, "cannot connect"},
    {PROXYLIB_R_CANNOT_CONVERT_QUERY, "cannot convert query"},
    {PROXYLIB_R_CANNOT_COPY_CERT_KEY_ALGORITHM,
     "cannot copy cert key algorithm"},
    {PROXYLIB_R_CANNOT_CREATE_MANGLER_KEY_ID, "cannot create mangler key id"},
    {PROXYLIB_R_CANNOT_CREATE_PKCS15_META_STRUCTURES,
     "cannot create pkcs15 meta structures"},
    {PROXYLIB_R_CANNOT_CREATE_SIGNATURE_OCTET_STRING,
     "cannot create signature octet string"},
    {PROXYLIB_R_CANNOT_CREATE_SIGNED_MESSAGE, "cannot create signed message"},
    {PROXYLIB_R_CANNOT_CREATE_SSL_CONTEXT, "cannot create ssl context"},
    {PROXYLIB_R_CANNOT_CREATE_TEMPORARY_FILE, "cannot create temporary file"},
    {PROXYLIB_R_CANNOT_DECODE_KEY, "cannot decode key"},
    {PROXYLIB_R_CANNOT_DECODE_SIGNED_MESSAGE, "cannot decode signed message"},
    {PROXYLIB_R_CANNOT_DECRYPT_MANGLER_KEY, "cannot decrypt mangler key"},
    {PROXYLIB_R_CANNOT_DETERMINE_AVAILABLE_DISK_SPACE,
     "cannot determine available disk space"},
    {PROXYLIB_R_CANNOT_DETERMINE_FREE_SPACE, "cannot determine free space"},
    {PROXYLIB_R_CANNOT_DUPLICATE_PRODUCER_NAME,
     "cannot duplicate producer name"},
    {PROXYLIB_R_CANNOT_ENCODE_SESSION_INFO, "cannot encode session info"},
    {PROXYLIB_R_CANNOT_ENCRYPT_MANGLER_KEY, "cannot encrypt mangler key"},
    {PROXYLIB_R_CANNOT_EXTRACT_PUBLIC_KEY, "cannot extract public key"},
    {PROXYLIB_R_CANNOT_FSTAT_FILE, "cannot fstat file"},
    {PROXYLIB_R_CANNOT_GENERATE_KEY, "cannot generate key"},
    {PROXYLIB_R_CANNOT_GENERATE_RANDOM_MIME_BOUNDARY,
     "cannot generate random mime boundary"},
    {PROXYLIB_R_CANNOT_GET_CONSUMER_LIST, "cannot get consumer list"},
    {PROXYLIB_R_CANNOT_GET_HOSTNAME, "cannot get hostname"},
    {PROXYLIB_R_CANNOT_GET_PRODUCER_LIST, "cannot get producer list"},
    {PROXYLIB_R_CANNOT_GET_RSA_PU_KEY, "cannot get rsa pu key"},
    {PROXYLIB_R_CANNOT_GET_RSA_PUBLIC_KEY, "cannot get rsa public key"},
    {PROXYLIB_R_CANNOT_GET_SIGN_CERT_FILE_NAME,
     "cannot get sign cert file name"},
    {PROXYLIB_R_CANNOT_GET_TIME_OF_DAY, "cannot get time of day"},
    {PROXYLIB_R_CANNOT_HASH_CERTIFICATE, "cannot hash certificate"},
    {PROXYLIB_R_CANNOT_HASH_KEY_ENCRYPTION_CERTIFICATE,
     "cannot hash key encryption certificate"},
    {PROXYLIB_R_CANNOT_INITIALIZE_MUTEX, "cannot initialize mutex"},
    {PROXYLIB_R_CANNOT_LOAD_CONSUMER_DATA, "cannot load consumer data"},
    {PROXYLIB_R_CANNOT_LOAD_PRODUCER_CERTIFICATE,
     "cannot load producer certificate"},
    {PROXYLIB_R_CANNOT_LOAD_PRODUCER_CURRENT_KEY,
     "cannot load producer current key"},
    {PROXYLIB_R_CANNOT_LOAD_PRODUCER_DATA, "cannot load producer data"},
    {PROXYLIB_R_CANNOT_LOAD_PRODUCER_KEY, "cannot load producer key"},
    {PROXYLIB_R_CANNOT_LOAD_PRODUCER_NEW_KEY, "cannot load producer new key"},
    {PROXYLIB_R_CANNOT_LOCK_CONFIGURATION, "cannot lock configuration"},
    {PROXYLIB_R_CANNOT_MAKE_SESSION_FILE_NAME, "cannot make session file name"},
    {PROXYLIB_R_CANNOT_MANGLE_RESPONSE, "cannot mangle response"},
    {PROXYLIB_R_CANNOT_MMAP_FILE, "cannot mmap file"},
    {PROXYLIB_R_CANNOT_OPEN_CONFIGURATION, "cannot open configuration"},
    {PROXYLIB_R_CANNOT_OPEN_FILE, "cannot open file"},
    {PROXYLIB_R_CANNOT_PREPARE_HTTP_REQUEST, "cannot prepare http request"},
    {PROXYLIB_R_CANNOT_PREPARE_POST_BODY, "cannot prepare post body"},
    {PROXYLIB_R_CANNOT_READ_ADAPTER_CERTIFICATES,
     "cannot read adapter certificates"},
    {PROXYLIB_R_CANNOT_READ_ADAPTER_TYPE, "cannot read adapter type"},
    {PROXYLIB_R_CANNOT_READ_CONFIGURATION, "cannot read configuration"},
    {PROXYLIB_R_CANNOT_READ_INTERNAL_CERTIFICATE,
     "cannot read internal certificate"},
    {PROXYLIB_R_CANNOT_READ_INTERNAL_KEY, "cannot read internal key"},
    {PROXYLIB_R_CANNOT_READ_MANGLER_KEY, "cannot read mangler key"},
    {PROXYLIB_R_CANNOT_READ_RESPONSE, "cannot read response"},
    {PROXYLIB_R_CANNOT_SET_GLOBAL_SEAL_STATUS, "cannot set global seal status"},
    {PROXYLIB_R_CANNOT_SET_NONBLOCK, "cannot set nonblock"},
    {PROXYLIB_R_CANNOT_SET_REQUEST_BODY, "cannot set request body"},
    {PROXYLIB_R_CANNOT_SET_SOCKET_NAME, "cannot set socket name"},
    {PROXYLIB_R_CANNOT_SET_USER_SEAL_STATUS, "cannot set user seal status"},
    {PROXYLIB_R_CANNOT_SET_XML_MESSAGE, "cannot set xml message"},
    {PROXYLIB_R_CANNOT_STORE_PIN_PUK_PAIR, "cannot store pin puk pair"},
    {PROXYLIB_R_CANNOT_UNLOCK_CONFIGURATION, "cannot unlock configuration"},
    {PROXYLIB_R_CANNOT_UNMMAP_FILE, "cannot unmmap file"},
    {PROXYLIB_R_CANNOT_USE_BOTH_CHI_AND_FILE, "cannot use both chi and file"},
    {PROXYLIB_R_CANNOT_WRITE_QUERY, "cannot write query"},
    {PROXYLIB_R_CANNOT_WRITE_SESSION_INFO, "cannot write session info"},
    {PROXYLIB_R_CANNOT_WRITE_TO_FILE, "cannot write to file"},
    {PROXYLIB_R_CANNOT_WRITE_TO_TEMPORARY_FILE,
     "cannot write to temporary file"},
    {PROXYLIB_R_CARD_NOT_FOUND, "card not found"},
    {PROXYLIB_R_CHANGING_QUERY_FAILED, "changing query failed"},
    {PROXYLIB_R_CHI_ALREADY_SET, "chi already set"},
    {PROXYLIB_R_CHI_ERROR, "chi error"},
    {PROXYLIB_R_CHI_MESSAGE_TOO_BIG, "chi message too big"},
    {PROXYLIB_R_CONTENT_TYPE_MISSING, "content type missing"},
    {PROXYLIB_R_EVP_MD_CTX_CLEANUP_FAILED, "evp md ctx cleanup failed"},
    {PROXYLIB_R_FAILED_TO_LOCK_CARD, "failed to lock card"},
    {PROXYLIB_R_FILE_ALREADY_SET, "file already set"},
    {PROXYLIB_R_INVAL_SIGNED_ENCRYPTED_MANGLER_KEY_STRUCTURE,
     "inval signed encrypted mangler key structure"},
    {PROXYLIB_R_INVALID_ATTACHMENT_HASH, "invalid attachment hash"},
    {PROXYLIB_R_INVALID_CHI_MESSAGE_RECEIVED, "invalid chi message received"},
    {PROXYLIB_R_INVALID_CONFIGURATION, "invalid configuration"},
    {PROXYLIB_R_INVALID_CONTENT_TYPE_FROM_DATASTORE,
     "invalid content type from datastore"},
    {PROXYLIB_R_INVALID_HEADERS_IN_QUERY_FILE, "invalid headers in query file"},
    {PROXYLIB_R_INVALID_PKCS15_META_STRUCTURES,
     "invalid pkcs15 meta structures"},
    {PROXYLIB_R_INVALID_PROTOCOL, "invalid protocol"},
    {PROXYLIB_R_INVALID_RESPONSE_CODE_FROM_MANGLER,
     "invalid response code from mangler"},
    {PROXYLIB_R_INVALID_SIGNATURE, "invalid signature"},
    {PROXYLIB_R_INVALID_SIGNED_ENCRYPTED_MANGLER_KEY_STRUCTURE,
     "invalid signed encrypted mangler key structure"},
    {PROXYLIB_R_INVALID_SOAP_PART, "invalid soap part"},
    {PROXYLIB_R_INVALID_URL, "invalid url"},
    {PROXYLIB_R_KEY_NOT_FOUND, "key not found"},
    {PROXYLIB_R_LOADING_PKCS11_ENGINE_FAILED, "loading pkcs11 engine failed"},
    {PROXYLIB_R_MIME_DECODING_ERROR, "mime decoding error"},
    {PROXYLIB_R_MIME_FIRST_PART_IS_NOT_TEXT_XML,
     "mime first part is not text xml"},
    {PROXYLIB_R_MIME_PART_CONTENT_TYPE_IS_MISSING,
     "mime part content type is missing"},
    {PROXYLIB_R_NEGATIVE_RESPONSE_FROM_MANGLER,
     "negative response from mangler"},
    {PROXYLIB_R_NO_RESPONSE_FROM_MANGLER, "no response from mangler"},
    {PROXYLIB_R_NO_RESPONSE_XML_FROM_MANGLER, "no response xml from mangler"},
    {PROXYLIB_R_NO_SLOTS_AVAILABLE, "no slots available"},
    {PROXYLIB_R_NOT_ENOUGH_DISK_SPACE, "not enough disk space"},
    {PROXYLIB_R_OPERATION_TIMED_OUT, "operation timed out"},
    {PROXYLIB_R_PASSWORD_NOT_ENTERED, "password not entered"},
    {PROXYLIB_R_PKCS11_ENUMERATE_KEYS_FAILED, "pkcs11 enumerate keys failed"},
    {PROXYLIB_R_PKCS11_GET_PRIVATE_KEY_FAILED, "pkcs11 get private key failed"},
    {PROXYLIB_R_PKCS11_GET_PUBLIC_KEY_FAILED, "pkcs11 get public key failed"},
    {PROXYLIB_R_PKCS11_LOGIN_FAILED, "pkcs11 login failed"},
    {PROXYLIB_R_PREFIX_BUFFER_TOO_SHORT, "prefix buffer too short"},
    {PROXYLIB_R_PREMATURE_END_OF_QUERY_FILE, "premature end of query file"},
    {PROXYLIB_R_QUERY_FILE_HEADER_LINE_TOO_LONG,
     "query file header line too long"},
    {PROXYLIB_R_REQUEST_TO_DATASTORE_FAILED, "request to datastore failed"},
    {PROXYLIB_R_RESPONSE_CONTAINED_NO_DATA, "response contained no data"},
    {PROXYLIB_R_SC_CARD_CTL_FAILED, "sc card ctl failed"},
    {PROXYLIB_R_SC_CARD_NOT_FOUND, "sc card not found"},
    {PROXYLIB_R_SC_CONNECT_CARD_FAILED, "sc connect card failed"},
    {PROXYLIB_R_SC_CONTEXT_CREATE_FAILED, "sc context create failed"},
    {PROXYLIB_R_SC_NO_SMART_CARD_READER_FOUND, "sc no smart card reader found"},
    {PROXYLIB_R_SIGNATURE_CALCULATION_FAILED, "signature calculation failed"},
    {PROXYLIB_R_SWAS_ADD_DATA_FAILED, "swas add data failed"},
    {PROXYLIB_R_TOO_MANY_HEADERS_IN_QUERY_FILE,
     "too many headers in query file"},
    {PROXYLIB_R_UNSUPPORTED_HASH_ALGORITHM, "unsupported hash algorithm"},
    {PROXYLIB_R_UNSUPPORTED_REQUEST_METHOD, "unsupported request method"},
    {PROXYLIB_R_UNSUPPORTED_SIGNATURE_ALGORITHM,
     "unsupported signature algorithm"},
    {PROXYLIB_R_UPLOADING_FILE_FAILED, "uploading file failed"},
    {0, nullptr},
};

}  // namespace

extern "C" {

// One object ties both tables together. Raising, loading and unloading all pass this same object,
// so an error is raised under the library whose texts were loaded.
ERRLIB_LIBRARY PROXYLIB_error_library =
    ERRLIB_DEFINE(nullptr, kFunctions, kReasons);

// The file and line are those of the place that raises the error, handed in by the caller; taken
// here they would name this function every time.
void ERR_PROXYLIB_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&PROXYLIB_error_library, function, reason, file, line);
}

// UTIL_initLibrary does not go through this function, because kErrorTables has no row for these
// texts.
void ERR_load_PROXYLIB_strings(void) { ERRLIB_load(&PROXYLIB_error_library); }

void ERR_unload_PROXYLIB_strings(void) {
  ERRLIB_unload(&PROXYLIB_error_library);
}

}  // extern "C"

// ---- Start-up and clean-up ----

namespace {

// A load function and its counterpart in one row. Start-up and clean-up walk the same list, so a
// module added there is both loaded and unloaded and neither side can be forgotten.
struct ErrorTable {
  void (*load)(void);
  void (*unload)(void);
};

// The error texts that any program may raise, loaded in this order.  Every
// entry must be linkable by the core-only programs (pwchange, bootunlock,
// statagent, vigilsend): a module whose tables sit beside heavy code keeps
// them in a small unit of their own (securelog_err, soap_message_err,
// soap_reader_err).
const ErrorTable kErrorTables[] = {
    {ERR_load_UTIL_strings, ERR_unload_UTIL_strings},
    {ERR_load_KTREE_strings, ERR_unload_KTREE_strings},
    {ERR_load_SLOG_strings, ERR_unload_SLOG_strings},
    {ERR_load_ADOS_strings, ERR_unload_ADOS_strings},
    {ERR_load_ACL_strings, ERR_unload_ACL_strings},
    {ERR_load_MOPO_strings, ERR_unload_MOPO_strings},
    {ERR_load_SOAPM_strings, ERR_unload_SOAPM_strings},
    {ERR_load_SOAPR_strings, ERR_unload_SOAPR_strings},
    // The log-archive library joins here when its module is built.
};

// Writes straight to stderr and not to the error queue, because it is used before any error texts
// are loaded. It never returns, so its callers need no failure path.
[[noreturn]] void startup_failed(const char *text) {
  fputs(text, stderr);
  exit(1);
}

}  // namespace

extern "C" {

// The order matters: the two directory checks come first and end the program with status 1 on
// failure, so nothing else is set up for a program that cannot find its tree. There is no result
// to check; coming back means both directories were found.
void UTIL_initLibrary(void) {
  if (!UTIL_peekKavoTop()) startup_failed("UTIL_peekKavoTop() failed\n");
  if (!KTREE_rootDir()) startup_failed("KTREE_rootDir() failed\n");
  // No OpenSSL configuration file: the system's behaviour must not depend
  // on the host's openssl.cnf.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
  // Runs after the OpenSSL start-up above, so that OpenSSL's own strings are in place before the
  // modules add theirs.
  for (const ErrorTable &table : kErrorTables) table.load();
  // System call failures are filed under OpenSSL's own library number for system errors. The
  // number is set before the SYS strings are loaded, so that it is already in place when they are
  // registered.
  SYS_lib_error_code = ERR_LIB_SYS;
  ERR_load_SYS_strings();
  // Makes ciphers and digests available for look-up by name. The no-configuration flag is repeated
  // so that this second call keeps to the same rule as the first.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG |
                          OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
  // Only the presence of the variable counts: an empty value or "0" switches verbose errors on as
  // well.
  if (getenv("KAVO_VERBOSE_ERRORS")) UTIL_verbose_errors = 1;
  srandom(static_cast<unsigned>(time(nullptr)));
  // libxml2 wants its global state set up once by the main thread before other threads parse, so
  // this function belongs before any thread is started.
  xmlInitParser();
  UTIL_init_i18n();
}

// OPENSSL_cleanup() is never called: OpenSSL cannot start again after it,
// and the start-up must be able to run again.
void UTIL_cleanupLibrary(void) {
  // Walks the list in the same order as the start-up, not in reverse.
  for (const ErrorTable &table : kErrorTables) table.unload();
  // Drops what is still queued for this thread, since the texts of the modules have just been
  // unloaded.
  ERR_clear_error();
  // Frees OpenSSL's data of the calling thread only; other threads should have ended before
  // clean-up.
  OPENSSL_thread_stop();
  UTIL_resetKavoTop();
  // Together with the reset of the top directory above, this makes a later UTIL_initLibrary start
  // from an unset state instead of relying on the earlier one.
  KTREE_root_initialized = 0;
  // Frees libxml2's global state, so no thread may still be parsing or holding on to the library
  // when this runs.
  xmlCleanupParser();
}

// Ends the program with status 1 through exit, so atexit handlers run; a pid file created earlier
// is therefore removed on this way out too.
[[noreturn]] void usage(const char *program) {
  fprintf(stderr,
          "Usage: %s [ -s n ] [ -e ]\n"
          "-s n    Sleep n seconds before exit after abnormal termination\n"
          "        (default is %d unless -e is given).\n"
          "-e      Interactive test mode: log errors to stderr too and change "
          "default\n"
          "        exit sleep time to zero.\n",
          program, UTIL_DEFAULT_EXIT_SLEEP);
  exit(1);
}

// ---- Pid files ----

int readPidFile(const char *path) {
  // The result has three ranges. Above 0 it is the pid; 0 means there is no usable pid (null path,
  // missing file, text that is no number, or a number too large); below 0 the file could not be
  // opened or holds a negative number. Callers must test for all three before they pass the value
  // to kill.
  if (!path) return 0;
  // The "e" closes the descriptor on exec, so a program started by another thread at this moment
  // does not inherit it.
  FILE *f = fopen(path, "re");
  if (!f) {
    // A missing file is the normal state before a first start, so it queues no error. Other open
    // failures do queue one; a negative number read from the file returns without one.
    if (errno == ENOENT) return 0;
    SYSerrPath(SYS_F_OPEN, errno, path);
    return -1;
  }
  long pid = 0;
  // An empty file or one that starts with other text gives 0, just like a missing file.
  // UTIL_pidFileCreate tells the two apart later, when its exclusive open finds the name taken.
  if (fscanf(f, "%ld", &pid) != 1) pid = 0;
  fclose(f);
  // A negative number stays negative, so that callers report the file as
  // unreadable and never signal a process group.  A number beyond any pid
  // is no pid: it must not wrap onto some other process.
  if (pid > INT_MAX) return 0;
  // Where long is wider than int, a plain cast of -4294967295 would give 1, the pid of init.
  // Folding such numbers to -1 keeps them negative.
  if (pid < INT_MIN) return -1;
  return static_cast<int>(pid);
}

// Takes a path relative to the top directory and returns what readPidFile returns for the full
// one. A path that cannot be built also gives -1, so only the queued error tells it from an
// unreadable file.
int UTIL_readPid(const char *relative_path) {
  char path[4097];
  if (!UTIL_appendTopDir(path, sizeof path, relative_path)) {
    UTILerr(UTIL_F_READ_PID, UTIL_R_UTIL_APPEND_TOP_DIR_FAILED);
    return -1;
  }
  return readPidFile(path);
}

}  // extern "C"

namespace {

// Counts repeats after the first try: the budget runs from 10 down to 0, so a name that stays
// taken is tried 11 times before the start fails.
constexpr int kCreateRetries = 10;
// Readable by everybody, less what the umask takes away, so that programs of other users can read
// the pid and open the file to test its lock.
constexpr mode_t kPidFileMode = 0644;

// The pid file this process created, and the descriptor whose flock marks
// it as alive for as long as the process runs.
std::string *pid_path = nullptr;
// -1 while no file is held. The lock belongs to the open file, not to the process: a forked child
// that does not exec shares it and keeps it held after the parent has ended.
int pid_lock_fd = -1;

// Queues the reason and returns 0, the failure value of the callers, so that they can write
// "return fail(...)".
int fail(int reason) {
  UTILerr(UTIL_F_PID_FILE_CREATE, reason);
  return 0;
}

// Queues the system error first and then the pid file's reason. It reads errno, so nothing that
// may change errno can come between the failed call and this one. Failed opens and locks in
// remove_stale are reported through it too.
int unlink_failed(const char *path) {
  SYSerrPath(SYS_F_UNLINK, errno, path);
  return fail(UTIL_R_UNLINK_FAILED);
}

// Removes a pid file whose process is gone, unless a running process holds
// its lock (it was replaced since we read it).  1 removed or gone, 0 queued.
int remove_stale(const char *path) {
  // Read access is enough for flock, and without O_CREAT a file that has vanished is not brought
  // back.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 1 : unlink_failed(path);
  // A running owner keeps this lock, so the attempt must not wait: it would hang until that
  // process ends. EWOULDBLOCK is therefore the answer "still alive", whatever the pid in the file
  // suggested.
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    // close may overwrite errno, which is needed both to tell a held lock from a real failure and
    // for the report.
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK)
      return fail(UTIL_R_ANOTHER_PROCESS_IS_STILL_RUNNING);
    errno = err;
    return unlink_failed(path);
  }
  struct stat held, named;
  int ok = 1;
  // Between the open and the lock another starter may have removed the old file and created its
  // own under the same name. Only when device and inode show that the name still leads to the
  // locked file is it unlinked; otherwise a live process would lose its pid file. In that case
  // nothing is removed and 1 is returned, and the caller's next exclusive open finds the new file
  // and reads it again.
  if (fstat(fd, &held) == 0 && stat(path, &named) == 0 &&
      held.st_ino == named.st_ino && held.st_dev == named.st_dev &&
      unlink(path) < 0 && errno != ENOENT)
    ok = unlink_failed(path);
  // Closed only after the unlink. The open descriptor keeps the lock and also keeps the inode
  // number from being reused, on which the comparison above depends.
  close(fd);
  return ok;
}

// Step 3 and 4: clears the way for our file.  1 go on, 0 queued.
int clear_old_file(const char *path) {
  int pid = readPidFile(path);
  if (pid < 0) return fail(UTIL_R_CANNOT_READ_PID_FILE);
  // Covers a file that is missing and one without a number, which may be that of a starter that
  // has not written yet. Nothing is deleted here; if the file exists, the exclusive open fails and
  // the caller's loop comes back to read it again.
  if (pid == 0) return 1;
  // The caller gets here only while this process owns no pid file, so a file with our own number
  // is left from an earlier run that had the same pid. It cannot name a competitor and is removed
  // without a lock test.
  if (pid == getpid()) {
    if (unlink(path) < 0 && errno != ENOENT) return unlink_failed(path);
    return 1;
  }
  // Signal 0 delivers nothing and only asks whether the process exists and may be signalled. A yes
  // refuses the start at once.
  if (kill(pid, 0) == 0) return fail(UTIL_R_ANOTHER_PROCESS_IS_STILL_RUNNING);
  // ESRCH means that no such process exists. EPERM means that one does, but under another user,
  // and it may merely have been given the old number; the lock in remove_stale decides whether the
  // file's owner still runs.
  if (errno == ESRCH || errno == EPERM) return remove_stale(path);
  SYSerr(SYS_F_KILL, errno);
  return fail(UTIL_R_KILL_FAILED);
}

// Fits the signature atexit asks for and drops the result. If the program has already removed its
// file, the call finds no path and only queues an error.
void remove_at_exit() { UTIL_pidFileRemove(); }

int write_pid(int fd) {
  // Room to spare: a 64-bit long takes at most 20 characters, and the newline and the final NUL
  // make it 22.
  char text[32];
  int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  // The length from snprintf leaves out the NUL, so pid 4711 is written as the 5 bytes "4711" and
  // newline.
  return UTIL_writeAll(fd, text, static_cast<size_t>(n));
}

}  // namespace

extern "C" {

// Returns 1 once the file exists, is locked and holds our number, or 0 with the reason queued. A
// program that forks into the background must call it in the process that stays, because the file
// records the caller's pid and UTIL_pidFileRemove refuses any other.
int UTIL_pidFileCreate(const char *path) {
  if (!path) {
    // A null path is a mistake in the program and not a condition to recover from, so it aborts
    // instead of queueing an error.
    fputs("UTIL_pidFileCreate: assertion failed: path\n", stderr);
    abort();
  }
  // One file per process: a second one would overwrite the path and the descriptor of the first,
  // which could then no longer be removed or unlocked. After UTIL_pidFileRemove a new one may be
  // created.
  if (pid_path) return fail(UTIL_R_PID_FILE_ALREADY_CREATED);
  int fd = -1;
  for (int budget = kCreateRetries;; --budget) {
    if (!clear_old_file(path)) return 0;
    // O_EXCL makes the creation the point of decision: of several starters that all found the way
    // clear, exactly one gets the file. The others see EEXIST and go round again to read what the
    // winner wrote. O_CLOEXEC keeps executed programs from holding the lock on after this process.
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPidFileMode);
    if (fd >= 0) break;
    // Only a name that is taken is worth another round. Errors such as a missing directory or
    // lacking permission would repeat, so they fail at once.
    if (errno != EEXIST || budget <= 0) {
      SYSerrPath(SYS_F_OPEN, errno, path);
      return fail(UTIL_R_OPEN_FAILED);
    }
  }
  // Nobody else can have it yet: the file is new.  The lock tells later
  // starters that this process still lives, even after its pid is reused.
  // A file left without its number would block every later start, so a
  // failed write removes it.  Its reason is that of a failed flush of the
  // number.
  if (flock(fd, LOCK_EX | LOCK_NB) < 0 || !write_pid(fd)) {
    // Reported before the clean-up, since close and unlink may change errno.
    SYSerrPath(SYS_F_WRITE, errno, path);
    close(fd);
    unlink(path);
    return fail(UTIL_R_FCLOSE_FAILED);
  }
  pid_path = new (std::nothrow) std::string(path);
  if (!pid_path) {
    close(fd);
    return fail(UTIL_R_STRDUP_FAILED);
  }
  // The descriptor stays open on purpose and is never read again: closing it would release the
  // lock.
  pid_lock_fd = fd;
  static bool registered = false;
  // The handler is registered once, although create and remove may be repeated in one process. If
  // atexit fails, the creation still succeeds and the next one tries to register again; until then
  // the file goes only by an explicit removal or as a stale file at a later start.
  if (!registered) registered = atexit(remove_at_exit) == 0;
  return 1;
}

// Returns 1 when the file is gone and the state is reset, else 0 with the reason queued. On
// failure the path and the lock are kept, so the call can be repeated and other starters still see
// this process as alive.
int UTIL_pidFileRemove(void) {
  auto removal_failed = [](int reason) {
    UTILerr(UTIL_F_PID_FILE_REMOVE, reason);
    return 0;
  };
  if (!pid_path) return removal_failed(UTIL_R_NO_PID_FILE_TO_REMOVE);
  // The file is read again rather than trusted to be ours, because someone may have deleted or
  // replaced it since it was created.
  int pid = readPidFile(pid_path->c_str());
  // Also the outcome for a file that exists but has lost its number; it is then left in place.
  if (pid == 0) return removal_failed(UTIL_R_PID_FILE_DOES_NOT_EXIST);
  if (pid < 0) return removal_failed(UTIL_R_CANNOT_READ_PID_FILE);
  // This also protects the file from forked children: a child that calls exit runs the inherited
  // handler, but its own pid differs from the one in the file, so the parent's file stays.
  if (pid != getpid()) return removal_failed(UTIL_R_PID_FILE_HAS_WRONG_PID);
  if (unlink(pid_path->c_str()) < 0) {
    SYSerrPath(SYS_F_UNLINK, errno, pid_path->c_str());
    return removal_failed(UTIL_R_UNLINK_FAILED);
  }
  delete pid_path;
  pid_path = nullptr;
  // The lock is released only after the unlink. In the other order, a starter of another user, for
  // whom kill gives EPERM, could take the file for stale and replace it, and our unlink would then
  // delete the new one.
  if (pid_lock_fd >= 0) close(pid_lock_fd);
  pid_lock_fd = -1;
  return 1;
}

}  // extern "C"
