#include "proxylib/transport/ssl_utils.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "core/check.h"
#include "core/dns_client.h"
#include "core/errlib.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/transport/http_client.h"

namespace {

using BnPtr = kavo::Ptr<BIGNUM, BN_free>;

// Private values of the ephemeral DH keys.
constexpr int kDhPrivateBits = 336;
constexpr unsigned long kDhGenerator = 2;

// Peer certificates required both ways.  A resumed session is checked
// again before it is resumed (UTIL_sessionPeerValid), not by OpenSSL.
constexpr int kVerifyMode =
    SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;

// The inter-proxy link: TLS 1.2 only, our one suite, no tickets (sessions
// resume by id through the server cache and the clients' session files).
bool set_interproxy_protocol(SSL_CTX *ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, UTIL_INTERPROXY_CIPHERS) == 1;
}

// Adapters are ordinary web servers: TLS 1.2 with the web suites, TLS 1.3
// with its defaults.
bool set_adapter_protocol(SSL_CTX *ctx) {
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, GHTTP_TLS12_CIPHERS) == 1;
}

bool set_own_identity(SSL_CTX *ctx, X509 *cert, EVP_PKEY *key) {
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1)
    return KAVO_FAIL(false, UTILerr(UTIL_F_UTIL_SET_SSL_PARAMS,
                                    UTIL_R_CANNOT_SET_PRIVATE_KEY));
  if (SSL_CTX_use_certificate(ctx, cert) != 1)
    return KAVO_FAIL(false, UTILerr(UTIL_F_UTIL_SET_SSL_PARAMS,
                                    UTIL_R_CANNOT_SET_MY_CERTIFICATE));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return KAVO_FAIL(false, UTILerr(UTIL_F_UTIL_SET_SSL_PARAMS,
                                    UTIL_R_INCOMPATIBLE_KEY_AND_CERTIFICATE));
  return true;
}

BIGNUM *(*modp_prime(int selector))(BIGNUM *) {
  switch (selector) {
    case UTIL_MODP_OAKLEY2:
      return BN_get_rfc2409_prime_1024;
    case UTIL_MODP_1536:
      return BN_get_rfc3526_prime_1536;
    case UTIL_MODP_2048:
      return BN_get_rfc3526_prime_2048;
    case UTIL_MODP_3072:
      return BN_get_rfc3526_prime_3072;
    case UTIL_MODP_4096:
      return BN_get_rfc3526_prime_4096;
    default:
      return nullptr;
  }
}

kavo::PKeyPtr dh_params_from(const BIGNUM *p, const BIGNUM *g) {
  kavo::Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) ||
      !OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN,
                               kDhPrivateBits))
    return nullptr;
  kavo::Ptr<OSSL_PARAM, OSSL_PARAM_free> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  kavo::PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *made = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &made, EVP_PKEY_KEY_PARAMETERS,
                        params.get()) != 1)
    return nullptr;
  return kavo::PKeyPtr(made);
}

// ---- errors kept with a connection
//
// OpenSSL takes any queued error for a failure of its own call, so errors
// that must outlive a TLS call wait in a slot of the connection instead.

using Failure = std::vector<kavo::err::Entry>;

void free_failure(void * /*parent*/, void *kept, CRYPTO_EX_DATA * /*ad*/,
                  int /*index*/, long /*argl*/, void * /*argp*/) {
  delete static_cast<Failure *>(kept);
}

int new_failure_slot() {
  return SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_failure);
}

// The errors of a failed directory look-up during a server's handshake,
// until the server answers the peer (UTIL_requeuePeerCheckFailure).
int peer_check_slot() {
  static const int index = new_failure_slot();
  return index;
}

// The errors of a handshake that failed when UTIL_startHandshake started
// it, until an operation of the connection finds it failed.
int start_failure_slot() {
  static const int index = new_failure_slot();
  return index;
}

// Moves the queue into a slot of the connection (over what it held).
void keep_failure(SSL *ssl, int slot) {
  auto *kept = new (std::nothrow) Failure;
  if (kept) {
    try {
      *kept = kavo::err::snapshot();
    } catch (const std::bad_alloc &) {
      kept->clear();
    }
    delete static_cast<Failure *>(SSL_get_ex_data(ssl, slot));
    if (!SSL_set_ex_data(ssl, slot, kept)) delete kept;
  }
  ERR_clear_error();
}

// Queues what a slot of the connection holds, and empties the slot.
void requeue_failure(SSL *ssl, int slot) {
  auto *kept = static_cast<Failure *>(SSL_get_ex_data(ssl, slot));
  if (!kept) return;
  for (const kavo::err::Entry &entry : *kept) kavo::err::push(entry);
  SSL_set_ex_data(ssl, slot, nullptr);
  delete kept;
}

// ---- the TLS BIO
//
// OpenSSL's TLS BIO with one rule added: every operation runs over an
// empty error queue (kavo::err::SetAside).  OpenSSL takes any queued entry
// for a failure of its own call (SSL_get_error reads the queue), so a
// caller that holds errors for a later fault or log line would see a read
// that must wait for the peer end for good, and the connection with it.
// The entries go back in front of what the operation queued.  Read, write,
// puts and control (the handshake, shutdown and pending among them) are
// the operations that reach the connection.
//
// A handshake started ahead of the first use (UTIL_startHandshake) may
// fail there already, or only in the first use: which one depends on how
// soon the peer's flight arrives.  So that the caller sees the same either
// way, the failing read, write, puts or handshake that finds the start's
// failure queues its errors, in front of its own, as if it had met it.

const BIO_METHOD *openssl_tls() { return BIO_f_ssl(); }

// Asked of OpenSSL's control, not ours: no second SetAside, no report.
SSL *ssl_of(BIO *b) {
  SSL *ssl = nullptr;
  BIO_meth_get_ctrl(openssl_tls())(b, BIO_C_GET_SSL, 0, &ssl);
  return ssl;
}

// Called after an operation that returned failure; a wait is none.
void report_start_failure(BIO *b) {
  if (BIO_should_retry(b)) return;
  SSL *ssl = ssl_of(b);
  if (!ssl || !SSL_get_ex_data(ssl, start_failure_slot())) return;
  try {
    Failure own = kavo::err::take();
    requeue_failure(ssl, start_failure_slot());
    for (const kavo::err::Entry &entry : own) kavo::err::push(entry);
  } catch (const std::bad_alloc &) {
    // Out of memory the report is as short as the queue left it.
  }
}

int tls_write(BIO *b, const char *data, size_t len, size_t *written) {
  kavo::err::SetAside aside;
  int ok = BIO_meth_get_write_ex(openssl_tls())(b, data, len, written);
  if (ok <= 0) report_start_failure(b);
  return ok;
}

int tls_read(BIO *b, char *data, size_t len, size_t *read) {
  kavo::err::SetAside aside;
  int ok = BIO_meth_get_read_ex(openssl_tls())(b, data, len, read);
  if (ok <= 0) report_start_failure(b);
  return ok;
}

int tls_puts(BIO *b, const char *text) {
  kavo::err::SetAside aside;
  int n = BIO_meth_get_puts(openssl_tls())(b, text);
  if (n <= 0) report_start_failure(b);
  return n;
}

long tls_ctrl(BIO *b, int cmd, long larg, void *parg) {
  kavo::err::SetAside aside;
  long rc = BIO_meth_get_ctrl(openssl_tls())(b, cmd, larg, parg);
  if (cmd == BIO_C_DO_STATE_MACHINE && rc <= 0) report_start_failure(b);
  return rc;
}

BIO_METHOD *make_tls_method() {
  const BIO_METHOD *base = openssl_tls();
  BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SSL, "ssl");
  if (m == nullptr || !BIO_meth_set_write_ex(m, tls_write) ||
      !BIO_meth_set_read_ex(m, tls_read) || !BIO_meth_set_puts(m, tls_puts) ||
      !BIO_meth_set_ctrl(m, tls_ctrl) ||
      !BIO_meth_set_create(m, BIO_meth_get_create(base)) ||
      !BIO_meth_set_destroy(m, BIO_meth_get_destroy(base)) ||
      !BIO_meth_set_callback_ctrl(m, BIO_meth_get_callback_ctrl(base))) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

// A TLS BIO of ctx in client or server mode, as BIO_new_ssl makes one.
BIO *new_tls_bio(SSL_CTX *ctx, int client) {
  // Made once and kept for the life of the process, as OpenSSL's own are.
  static const BIO_METHOD *method = make_tls_method();
  kavo::Ptr<BIO, BIO_free> bio(method ? BIO_new(method) : nullptr);
  kavo::SslPtr ssl(bio ? SSL_new(ctx) : nullptr);
  if (!ssl) return nullptr;
  if (client) {
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
  if (BIO_set_ssl(bio.get(), ssl.get(), BIO_CLOSE) != 1) return nullptr;
  ssl.release();  // the BIO's now
  return bio.release();
}

}  // namespace

extern "C" {

SSL_CTX *create_ssl_impl(X509 *cert, EVP_PKEY *key, int client) {
  if (!cert || !key)
    kavo::programming_error("create_ssl_impl", "null certificate or key");
  // The general method: the BIO made on the context chooses the role.
  kavo::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return nullptr;
  // No chain building: the directory and the application's hook decide.
  SSL_CTX_set_cert_verify_callback(ctx.get(), ssl_cert_verify_cb, nullptr);
  SSL_CTX_set_verify(ctx.get(), kVerifyMode, nullptr);
  bool protocol = client == 1 ? set_adapter_protocol(ctx.get())
                              : set_interproxy_protocol(ctx.get());
  if (!protocol)
    return KAVO_FAIL(
        nullptr, UTILerr(UTIL_F_CREATE_SSL_IMPL, UTIL_R_CANNOT_ADD_CIPHERS));
  if (!set_own_identity(ctx.get(), cert, key)) return nullptr;
  return ctx.release();
}

SSL_CTX *UTIL_createClientSSL(X509 *cert, EVP_PKEY *key, int client) {
  if (!cert || !key)
    kavo::programming_error("UTIL_createClientSSL", "null certificate or key");
  SSL_CTX *ctx = create_ssl_impl(cert, key, client);
  if (ctx) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  return ctx;
}

SSL_CTX *UTIL_createServerSSL(X509 *cert, EVP_PKEY *key) {
  if (!cert || !key)
    kavo::programming_error("UTIL_createServerSSL", "null certificate or key");
  kavo::SslCtxPtr ctx(create_ssl_impl(cert, key, 0));
  if (!ctx) return nullptr;
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  EVP_PKEY *dh = nullptr;
  if (dh_setModpGroup(&dh, UTIL_MODP_2048) != 0)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_UTIL_CREATE_SERVER,
                                      UTIL_R_CANNOT_SET_DH_PARAMETERS));
  // Takes the parameters only on success.
  if (SSL_CTX_set0_tmp_dh_pkey(ctx.get(), dh) != 1) {
    EVP_PKEY_free(dh);
    UTILerr(UTIL_F_UTIL_CREATE_SERVER, UTIL_R_CANNOT_SET_DH_PARAMETERS);
    return nullptr;
  }
  return ctx.release();
}

int dh_setModpGroup(EVP_PKEY **params, int selector) {
  if (!params) kavo::programming_error("dh_setModpGroup", "null parameters");
  auto prime = modp_prime(selector);
  if (!prime)
    return KAVO_FAIL(
        -1, UTILerr(UTIL_F_DHPARAMS_SET_OAKLEY2, UTIL_R_UNKNOWN_MODP_GROUP));
  BnPtr p(prime(nullptr));
  BnPtr g(BN_new());
  kavo::PKeyPtr made;
  if (p && g && BN_set_word(g.get(), kDhGenerator))
    made = dh_params_from(p.get(), g.get());
  if (!made)
    return KAVO_FAIL(
        -1, UTILerr(UTIL_F_DHPARAMS_SET_OAKLEY2, UTIL_R_MALLOC_FAILURE));
  EVP_PKEY_free(*params);
  *params = made.release();
  return 0;
}

BIO *UTIL_createSSLBIO(SSL_CTX *ctx, BIO *base, int client) {
  BIO *ssl = ctx ? new_tls_bio(ctx, client) : nullptr;
  if (!ssl)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_UTIL_CREATE_SSL_BIO,
                                      UTIL_R_CANNOT_CREATE_SSL_BIO));
  if (!base) {
    BIO_free(ssl);
    UTILerr(UTIL_F_UTIL_CREATE_SSL_BIO, UTIL_R_CANNOT_CONNECT_BIOS);
    return nullptr;
  }
  return BIO_push(ssl, base);
}

int UTIL_restoreSessionCipher(SSL *ssl, SSL_SESSION *session) {
  if (!ssl || !session) return 0;
  // A stored session names its cipher by id; offering one whose cipher
  // this connection may not use would end the handshake instead of
  // falling back to a full one.
  const SSL_CIPHER *cipher = SSL_SESSION_get0_cipher(session);
  if (!cipher) return 0;
  uint32_t id = SSL_CIPHER_get_id(cipher);
  STACK_OF(SSL_CIPHER) *usable = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(usable); ++i)
    if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(usable, i)) == id) return 1;
  return 0;
}

int UTIL_checkPeerCert(SSL *ssl, X509 *cert) {
  SSL_CTX *ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  auto *hook = ctx ? static_cast<VerifyHook *>(
                         SSL_CTX_get_ex_data(ctx, UTIL_VERIFY_HOOK_INDEX))
                   : nullptr;
  if (!hook || !cert) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
  // The directory is the authority on which certificates are in force;
  // whatever the hook would say, a certificate it does not list fails.
  switch (DNS_certIsValid(cert)) {
    case 1:
      break;
    case 0:
      return X509_V_ERR_CERT_REVOKED;
    default:
      return UTIL_VERIFY_DIRECTORY_FAILED;
  }
  return hook->verify ? hook->verify(cert, hook->arg) : X509_V_OK;
}

int UTIL_sessionPeerValid(SSL *ssl, SSL_SESSION *session) {
  X509 *peer = session ? SSL_SESSION_get0_peer(session) : nullptr;
  return peer && UTIL_checkPeerCert(ssl, peer) == X509_V_OK ? 1 : 0;
}

int UTIL_peerVerified(const SSL *ssl) {
  return ssl && SSL_get_verify_result(ssl) == X509_V_OK ? 1 : 0;
}

int UTIL_startHandshake(BIO *tls) {
  KAVO_REQUIRE("UTIL_startHandshake", tls != nullptr);
  // What the caller holds stays; what the start queues is the
  // connection's to report, or nothing.
  kavo::err::SetAside aside(kavo::err::SetAside::After::kDrop);
  if (BIO_do_handshake(tls) > 0 || BIO_should_retry(tls)) return 1;
  if (SSL *ssl = ssl_of(tls)) keep_failure(ssl, start_failure_slot());
  return 0;
}

void UTIL_requeuePeerCheckFailure(SSL *ssl) {
  if (ssl) requeue_failure(ssl, peer_check_slot());
}

int ssl_cert_verify_cb(X509_STORE_CTX *store, void * /*unused*/) {
  auto *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  int verdict = UTIL_checkPeerCert(ssl, X509_STORE_CTX_get0_cert(store));
  X509_STORE_CTX_set_error(store, verdict);
  if (verdict == X509_V_OK) return 1;
  // A TLS alert could only say "unknown CA", which is not the reason: the
  // server finishes the handshake unverified and answers with a CHI fault
  // instead (the verify result stays the error, the session is not kept).
  if (verdict != UTIL_VERIFY_DIRECTORY_FAILED || !SSL_is_server(ssl)) return 0;
  // The handshake goes on, and OpenSSL would read the look-up's errors as
  // a failure of its own.
  keep_failure(ssl, peer_check_slot());
  return 1;
}

}  // extern "C"
