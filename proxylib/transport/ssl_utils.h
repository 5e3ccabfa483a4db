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
BIO *UTIL_createSSLBIO(SSL_CTX *ctx, BIO *base, int client);

// 1 when session can be offered on ssl: it has a cipher, and that cipher is
// one the connection may negotiate; 0 otherwise (nothing queued).  Check a
// session read from disk with it before SSL_set_session.
int UTIL_restoreSessionCipher(SSL *ssl, SSL_SESSION *session);

// The certificate check of every context made here (the callback of
// SSL_CTX_set_cert_verify_callback).  Refuses with verify error 2 (unable
// to get issuer certificate) when the connection, its context, the hook or
// the certificate is missing or the directory cannot be asked, with 23
// (certificate revoked) when the directory does not mark the certificate
// valid, and with the hook's error when the hook refuses.
int ssl_cert_verify_cb(X509_STORE_CTX *store, void *unused);

#ifdef __cplusplus
}
#endif

#endif
