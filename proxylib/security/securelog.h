// The client of the secure query-log daemon (chaind) and the sealing of
// log entries.  A proxy hands every signed query and answer to chaind over
// its Unix socket, one connection per entry: a 4-byte length in host byte
// order, the DER of the entry, and one answer byte (0 = stored).  An entry
// is the signed message itself or, when seal certificates are configured,
// the message encrypted in one layer per certificate under a clear summary
// (ASN1PlainOrEncryptedSignedMessage).
//
// Also the log-rotation lock that chaind and webvault share; the error
// library SLOG is in securelog_err.h.  Results: 1 success, 0 failure (null for
// pointers), the failure on the error queue.
#ifndef KAVO_PROXYLIB_SECURITY_SECURELOG_H
#define KAVO_PROXYLIB_SECURITY_SECURELOG_H

#include <stddef.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/asn1_types.h"
#include "proxylib/security/securelog_err.h"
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

#include "core/ptr.h"

namespace kavo {

using SlogPtr = Ptr<SLOG, SLOG_free>;
}  // namespace kavo
#endif

#endif
