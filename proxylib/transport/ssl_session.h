// servgate's server-side TLS session cache: one table for the whole
// process, shared by the server contexts of every producer, so that a
// consumer that comes back within the lifetime resumes its session by id
// and skips the full handshake with its 2048-bit DH exchange.
//
// Entries are the sessions' DER forms, keyed by session id, stored with the
// time they were stored on the monotonic clock.  An entry lives
// SSL_SESSION_CACHE_LIFETIME seconds (one looked up exactly that long after
// it was stored still resumes); at most SSL_SESSION_CACHE_MAX live entries
// are kept.  Expired entries are swept only when a session is stored, in
// one pass, or singly when they are looked up.  The callbacks never fail a
// handshake: a failure only means that a session is not cached or not
// resumed.  They may run in any number of threads at once.
#ifndef KAVO_PROXYLIB_TRANSPORT_SSL_SESSION_H
#define KAVO_PROXYLIB_TRANSPORT_SSL_SESSION_H

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSL_SESSION_CACHE_LIFETIME 1800
#define SSL_SESSION_CACHE_MAX 256

// Creates the table; once, at start-up, before threads.
void init_producer_session_cache(void);

// Makes ctx store and resume its sessions in the table only (not in the
// context's own cache, so the table's bound and lifetime are the only
// ones) and switches session tickets off.  The table must exist.  What it
// installs wraps the callbacks below with the certificate check that a
// resumed handshake skips: a session is stored only for a peer whose
// certificate passed, and resumed only while it still passes
// (UTIL_sessionPeerValid: the directory asked again, within the TTL of
// its answer); otherwise the peer makes a full handshake.
void use_producer_session_cache(SSL_CTX *ctx);

// The cache's own callbacks.
int new_session_cb(SSL *ssl, SSL_SESSION *session);
void rm_session_cb(SSL_CTX *ctx, SSL_SESSION *session);
SSL_SESSION *get_session_cb(SSL *ssl, const unsigned char *id, int id_len,
                            int *copy);

// Diagnostics and tests.  The number of entries, expired ones included.
size_t producer_session_cache_size(void);
// Replaces the clock (seconds; null restores the monotonic clock).
void producer_session_cache_set_clock(int64_t (*clock)(void));
// Removes every entry.
void producer_session_cache_flush(void);

#ifdef __cplusplus
}
#endif

#endif
