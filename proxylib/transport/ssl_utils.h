// TLS contexts of the system: the organisation's own certificate and key,
// one strong suite with ephemeral Diffie-Hellman, peer certificates required
// both ways, and a certificate check that replaces OpenSSL's chain building
// with two steps: the directory must mark the peer's certificate valid, and
// then the application's hook (VerifyHook) decides.
//
// The inter-proxy link (servgate and its clients) speaks TLS 1.2 only with
// UTIL_INTERPROXY_CIPHERS: TLS 1.2 keeps the session-id resumption that the
// server cache and the clients' session files rely on.  Session tickets are
// off, and a peer that closes without close_notify is an error on this link.
// Failures are queued under the UTIL library.
#ifndef KAVO_PROXYLIB_TRANSPORT_SSL_UTILS_H
#define KAVO_PROXYLIB_TRANSPORT_SSL_UTILS_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// The one suite of the inter-proxy link, on both sides.
#define UTIL_INTERPROXY_CIPHERS "DHE-RSA-AES256-GCM-SHA384"

// The application's certificate check.  A context made here holds a pointer
// to one in its ex-data slot UTIL_VERIFY_HOOK_INDEX (the application-data
// slot, SSL_CTX_set_app_data); the hook must outlive the context.  verify
// returns an X.509 verify error number (X509_V_OK accepts); a null verify
// accepts every certificate that the directory marks valid.
typedef struct VerifyHook_st {
  int (*verify)(X509 *cert, void *arg);
  void *arg;
} VerifyHook;

#define UTIL_VERIFY_HOOK_INDEX 0

// Selectors of dh_setModpGroup.
#define UTIL_MODP_OAKLEY2 2  // 1024-bit Oakley group 2 (RFC 2409)
#define UTIL_MODP_1536 5     // 1536-bit group 5 (RFC 3526)
#define UTIL_MODP_2048 6     // 2048-bit group 14 (RFC 3526)
#define UTIL_MODP_3072 7     // 3072-bit group 15 (RFC 3526)
#define UTIL_MODP_4096 8     // 4096-bit group 16 (RFC 3526)

// A new context with cert and key (both required; null is a programming
// error) and ssl_cert_verify_cb in place of OpenSSL's verification.  client
// 0: the inter-proxy link (servers and askgate's clients), TLS 1.2 with
// UTIL_INTERPROXY_CIPHERS.  client 1: adapter HTTPS, TLS 1.2 and 1.3 with
// the web-server suites of the HTTP client (those without ephemeral DH
// too).  Null on failure: CREATE_SSL_IMPL "cannot add ciphers",
// UTIL_SET_SSL_PARAMS "cannot set private key", "cannot set my
// certificate", "incompatible key and certificate"; a context that OpenSSL
// cannot make leaves only OpenSSL's own reason.
SSL_CTX *create_ssl_impl(X509 *cert, EVP_PKEY *key, int client);

// create_ssl_impl with client-side session caching.
SSL_CTX *UTIL_createClientSSL(X509 *cert, EVP_PKEY *key, int client);

// create_ssl_impl(cert, key, 0) with server-side session caching and
// ephemeral DH over the 2048-bit group; UTIL_CREATE_SERVER "cannot set dh
// parameters" when the group cannot be set.
SSL_CTX *UTIL_createServerSSL(X509 *cert, EVP_PKEY *key);

// Stores in *params (freeing what was there) new DH parameters: the prime
// of the selector's group, generator 2, private values of 336 bits.  0, or
// -1 with DHPARAMS_SET_OAKLEY2 "unknown modp group" or a memory failure.
int dh_setModpGroup(EVP_PKEY **params, int selector);

// A TLS BIO of ctx in client (client non-zero) or server mode, pushed on
// base.  On success the chain owns base; on failure (UTIL_CREATE_SSL_BIO
// "cannot create ssl bio", "cannot connect bios") base stays the caller's.
// Every operation of the BIO (read, write, the handshake, shutdown) runs
// over an empty error queue, as OpenSSL requires: the entries queued
// before it are set aside and put back in front of what it queued, so a
// caller may hold errors for a later fault or log line across any TLS
// call.  A kavo::err::Mark must not span one while entries are queued (the
// mark would be lost).
BIO *UTIL_createSSLBIO(SSL_CTX *ctx, BIO *base, int client);

// Starts the handshake of tls (a BIO of UTIL_createSSLBIO, non-null) ahead
// of its first use, so that the first flight is on its way; its outcome is
// left to that use.  A handshake that fails here already (the peer's
// answer was in before the start read) keeps its errors with the
// connection, and the first read, write or handshake of the BIO that fails
// for good queues them in front of its own, as it would have had the
// failure come in that operation.  The caller's queue is left as it was.
// 1 when the handshake is done or waits for the peer, 0 when it failed.
int UTIL_startHandshake(BIO *tls);

// 1 when session can be offered on ssl: it has a cipher, and that cipher is
// one the connection may negotiate; 0 otherwise (nothing queued).  Check a
// session read from disk with it before SSL_set_session.
int UTIL_restoreSessionCipher(SSL *ssl, SSL_SESSION *session);

// The verify error of a peer whose certificate could not be checked
// because the directory could not be asked (the look-up's failure stays
// queued, naming the name asked).
#define UTIL_VERIFY_DIRECTORY_FAILED X509_V_ERR_UNSPECIFIED

// The certificate check of a peer of ssl, the same for a full handshake
// and before a session is resumed: an X.509 verify error, X509_V_OK when
// the certificate passes.  2 (unable to get issuer certificate) when the
// connection, its context, the hook or the certificate is missing; 23
// (certificate revoked) when the directory does not mark the certificate
// valid; UTIL_VERIFY_DIRECTORY_FAILED when the directory cannot be asked;
// otherwise the hook's verdict.
int UTIL_checkPeerCert(SSL *ssl, X509 *cert);

// 1 when session may be resumed on ssl: the peer certificate it holds
// still passes UTIL_checkPeerCert.  A resumed handshake checks no
// certificate, so the directory's verdict is asked here instead: servgate
// before it resumes a cached session, a client before it offers a stored
// one.  0 otherwise; reasons stay queued.
int UTIL_sessionPeerValid(SSL *ssl, SSL_SESSION *session);

// 1 when the peer's certificate of the finished handshake on ssl passed
// the check.  A server whose directory could not be asked completes the
// handshake all the same, so that it can tell the peer why in a CHI
// answer; such a connection fails this and must serve nothing.
int UTIL_peerVerified(const SSL *ssl);

// Puts the errors of the failed directory look-up that left the peer of
// ssl unverified back on the queue (they are kept with the connection
// meanwhile: OpenSSL takes any queued error for its own while it works).
// Nothing when there are none.
void UTIL_requeuePeerCheckFailure(SSL *ssl);

// The certificate check of every context made here (the callback of
// SSL_CTX_set_cert_verify_callback): UTIL_checkPeerCert, which refuses the
// handshake with its error; a directory that cannot be asked refuses a
// client's handshake (never as an unknown CA) and leaves a server's
// unverified (UTIL_peerVerified).
int ssl_cert_verify_cb(X509_STORE_CTX *store, void *unused);

#ifdef __cplusplus
}
#endif

#endif
