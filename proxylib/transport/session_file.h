// The consumer side's TLS sessions on disk.  askgate, the file fetcher and
// the ACL pusher live for one exchange each, so a session with a producer's
// security server can only be resumed by the next run if it is kept in a
// file: one per producer address, own certificate and producer name, under
// "var/session_cache" of the top directory.
//
// The files hold TLS secrets: the directory is 0700 and the files 0600,
// owned by the user the program runs as; a file or directory that anyone
// else could read or write is never used.  A file holds the session's DER
// followed by one byte, the session's compression method.  A session older
// than the producer's session lifetime (SSL_SESSION_CACHE_LIFETIME) is not
// offered, since the producer would refuse it anyway.
//
// Addresses are IPv4 in network byte order.  Failures are queued under
// PROXYLIB.
#ifndef KAVO_PROXYLIB_TRANSPORT_SESSION_FILE_H
#define KAVO_PROXYLIB_TRANSPORT_SESSION_FILE_H

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SESSION_CACHE_DIR "/var/session_cache"

// The directory path (made 0700 when missing), borrowed; null with
// SEC_SESSION_FILENAME "cannot make session file name".
const char *sessionCacheDir(void);

// "<dotted address>-<first 20 characters of the own certificate's MD5
// digest text>-<producer>", or the dotted address alone without a
// certificate.  A new text; null when the digest cannot be made or the
// producer name is not one path component.
char *sessionFileName(uint32_t address, X509 *own_cert, const char *producer);

// The stored session, or null (never an error on the queue): a missing,
// damaged, foreign or expired file only means there is nothing to resume.
SSL_SESSION *readSession(uint32_t address, X509 *own_cert,
                         const char *producer);

// Stores the session (null deletes the file).  1, or 0 with SEC_WRITE_SESSION
// queued.
int writeSession(uint32_t address, SSL_SESSION *session, X509 *own_cert,
                 const char *producer);

// 1 removed or not there, 0 with the system error of unlink queued.
int deleteSession(uint32_t address, X509 *own_cert, const char *producer);

#ifdef __cplusplus
}

#include <string>

namespace kavo {
// The address in dotted-quad text, as session file names and log lines
// show it.
std::string dotted_address(uint32_t address);
}  // namespace kavo
#endif

#endif
