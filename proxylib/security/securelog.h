// The client of the secure query-log daemon (chaind) and the sealing of
// log entries.  A proxy hands every signed query and answer to chaind over
// its Unix socket, one connection per entry: a 4-byte length in host byte
// order, the DER of the entry, and one answer byte (0 = stored).  An entry
// is the signed message itself or, when seal certificates are configured,
// the message encrypted in one layer per certificate under a clear summary
// (ASN1PlainOrEncryptedSignedMessage).
//
// Also the log-rotation lock that chaind and webvault share, and the error
// library SLOG.  Results: 1 success, 0 failure (null for pointers), the
// failure on the error queue.
#ifndef KAVO_PROXYLIB_SECURITY_SECURELOG_H
#define KAVO_PROXYLIB_SECURITY_SECURELOG_H

#include <stddef.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/asn1_types.h"
#include "core/errlib.h"
#include "proxylib/security/signedmessage.h"

#ifdef __cplusplus
extern "C" {
#endif

// chaind's socket under the top directory.
#define SLOG_SOCKET_PATH "/var/run/kavo.chaind.socket"
// The directory whose ftok key (project 43) names the rotation lock.
#define SLOG_ROTATE_LOCK_DIR "/var/log"
#define SLOG_ROTATE_LOCK_PROJECT 43
// Size of the buffers the socket and lock paths are built in.
#define SLOG_PATH_BUFFER_SIZE 4097
// The answer byte that means "stored".
#define SLOG_ACK 0

// Function codes of SLOG.
#define SLOG_F_SLOG_LOG_SIGNED_MESSAGE 100
#define SLOG_F_SLOG_ROTATE_LOCK 101
#define SLOG_F_SLOG_ENCRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE 102
#define SLOG_F_SLOG_EXTRACT_MESSAGE_INFO 103
#define SLOG_F_SLOG_ENCRYPT_SIGNED_MESSAGE 104
#define SLOG_F_SLOG_DECRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE 105
#define SLOG_F_SLOG_CREATE 106

// Reason codes of SLOG.
#define SLOG_R_BIO_WRITE_FAILED 100
#define SLOG_R_CANNOT_CONNECT 101
#define SLOG_R_CANNOT_DERIVE_KEY_FOR_LOCK 102
#define SLOG_R_CANNOT_ENCODE_SIGNED_MESSAGE 103
#define SLOG_R_CANNOT_SET_NONBLOCK 104
#define SLOG_R_NEGATIVE_RESPONSE_FROM_CHAIND 105
#define SLOG_R_NO_RESPONSE_FROM_CHAIND 106
#define SLOG_R_CANNOT_COPY_MESSAGE_INFO 107
#define SLOG_R_CANNOT_EXTRACT_MESSAGE_INFO 108
#define SLOG_R_INVALID_INPUT_STRUCTURE 109
#define SLOG_R_CANNOT_CREATE_SIGNED_MESSAGE 110
#define SLOG_R_CANNOT_EXTRACT_XML_MESSAGE 111
#define SLOG_R_CANNOT_EXTRACT_QUERY_ID 112
#define SLOG_R_CANNOT_EXTRACT_QUERY_NAME 113
#define SLOG_R_CANNOT_EXTRACT_SENDER 114
#define SLOG_R_CANNOT_EXTRACT_USER_ID 115
#define SLOG_R_CANNOT_COPY_CERT_ISSUER_NAME 116
#define SLOG_R_CANNOT_COPY_CERT_KEY_ALGORITHM 117
#define SLOG_R_CANNOT_COPY_CERT_SERIAL 118
#define SLOG_R_CANNOT_ENCODE_INPUT_DATA 119
#define SLOG_R_CANNOT_ENCRYPT 120
#define SLOG_R_CANNOT_INIT_ENCRYPTION 121
#define SLOG_R_CANNOT_SET_ALGORITHM_OID 122
#define SLOG_R_CANNOT_SET_ALGORITHM_PARAMETERS 123
#define SLOG_R_CANNOT_CLEANUP_CIPHER 124
#define SLOG_R_CANNOT_DECODE_RESULT 125
#define SLOG_R_CANNOT_DECRYPT 126
#define SLOG_R_CANNOT_INIT_DECRYPTION 127
#define SLOG_R_INVALID_OR_UNSUPPORTED_CIPHER 128
#define SLOG_R_INVALID_TYPE_OF_INPUT_STRUCTURE 129
#define SLOG_R_CANNOT_ENCRYPT_SIGNED_MESSAGE 130
#define SLOG_R_CANNOT_SET_SOCKET_NAME 131
#define SLOG_R_CANNOT_EXTRACT_SOAP_MESSAGE 132

extern ERRLIB_LIBRARY SLOG_error_library;
void ERR_SLOG_error(int function, int reason, const char *file, int line);
void ERR_load_SLOG_strings(void);
void ERR_unload_SLOG_strings(void);

#define SLOGerr(f, r) ERR_SLOG_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

// A log handle: chaind's socket address.  Used by one thread at a time.
typedef struct SLOG_st SLOG;

// A handle for top directory + SLOG_SOCKET_PATH.  A path that does not fit
// the socket address is refused ("cannot set socket name"), never cut.
SLOG *SLOG_create(void);
void SLOG_free(SLOG *log);  // null allowed

// Writes top directory + SLOG_SOCKET_PATH into buf (size bytes with the
// NUL).  1 or 0 ("cannot set socket name").
int SLOG_setSocketName(char *buf, int size);

// Hands sm to chaind, sealed for every certificate of seal_certs in order
// (null or empty: plain).  The entry is built before connecting; the whole
// exchange is bounded by timeout seconds.  1 when chaind stored it.
int SLOG_logSignedMessage(SLOG *log, const SIGM *sm, int timeout,
                          STACK_OF(X509) * seal_certs);

// The signed message wrapped in one layer per certificate: the first
// certificate's layer innermost.  A new entry, or null.
ASN1PlainOrEncryptedSignedMessage *SLOG_encryptSignedMessage(const SIGM *sm,
                                                             STACK_OF(X509) *
                                                                 seal_certs);

// entry sealed in one more layer for cert (RSA key, Triple-DES-CBC
// content); entry stays the caller's.  A new entry, or null.
ASN1PlainOrEncryptedSignedMessage *SLOG_encryptPlainOrEncryptedSignedMessage(
    const ASN1PlainOrEncryptedSignedMessage *entry, X509 *cert);

// The outer layer of a sealed entry removed with key.  A new entry, or
// null.
ASN1PlainOrEncryptedSignedMessage *SLOG_decryptPlainOrEncryptedSignedMessage(
    const ASN1PlainOrEncryptedSignedMessage *entry, EVP_PKEY *key);

// The clear summary of an entry (a copy for a sealed one, built from the
// SOAP header for a plain one).  A new object, or null.
ASN1SignedMessageInfo *SLOG_extractMessageInfo(
    const ASN1PlainOrEncryptedSignedMessage *entry);

// The rotation lock (write lock of the semaphore keyed on top directory +
// SLOG_ROTATE_LOCK_DIR, project 43).  SLOG_rotateUnlock answers 1 when this
// process never made the lock.
int SLOG_rotateLock(void);
int SLOG_rotateUnlock(void);

#ifdef __cplusplus
}

#include <memory>

namespace kavo {

namespace slog {
// Queues a failed system call that the SYS function table has no code for
// (socket, connect, poll ...) under the system library, with the call's
// name as function.  call must be a static text: the queue keeps it.
void queue_system_error(const char *call, int err);
}  // namespace slog

struct SlogDeleter {
  void operator()(SLOG *log) const { SLOG_free(log); }
};
using SlogPtr = std::unique_ptr<SLOG, SlogDeleter>;
}  // namespace kavo
#endif

#endif
