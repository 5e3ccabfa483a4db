#include "proxylib/transport/client_context.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/cursor.h"
#include "core/digest.h"
#include "core/dns_client.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/mopo_config.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/security/certs.h"
#include "proxylib/security/groupcert.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/cert_verify.h"
#include "proxylib/transport/proxy_certs.h"
#include "proxylib/transport/send_query.h"
#include "proxylib/transport/session_file.h"
#include "proxylib/transport/ssl_utils.h"

struct ConsumerRequestContext_st {
  char *producer_name = nullptr;
  char *own_name = nullptr;
  int64_t producer_timeout = 0;
  int64_t deadline = 0;
  X509 *own_cert = nullptr;
  X509 *peer_cert = nullptr;
  EVP_PKEY *own_key = nullptr;
  X509 *sign_cert = nullptr;
  char *sign_key_card_serial = nullptr;
  SSL_CTX *ssl_ctx = nullptr;
  // The CA certificates as stored, read with the configuration and decoded
  // (ca_certs) only when a certificate is checked against them: a query
  // over a resumed session checks none, and decoding a certificate is the
  // costliest part of reading the configuration.
  std::vector<std::string> ca_der;
  STACK_OF(X509) *ca_certs = nullptr;
  VerifyHook verify_hook{};
  X509 *seal_local_cert = nullptr;
  X509 *seal_user_cert = nullptr;
  STACK_OF(X509) *seal_certs = nullptr;  // does not own its certificates
  bool seal_user_denied = false;
};

namespace {

using kavo::BioPtr;
using kavo::OpenSSLPtr;
using kavo::X509Ptr;

constexpr const char *kSideBranch[] = {TREEPATH_CONSUMERS, TREEPATH_PRODUCERS};
constexpr const char *kSideData[] = {"consumer=", "producer="};
constexpr long kDefaultProducerTimeout = 60;

void cons_err(int function, int reason, kavo::err::Site at = {}) {
  ERR_CONSUMER_error(function, reason, at.file, at.line);
}

using MasterPassword = kavo::SecretStr;

// The CA fields that exist, as stored; false only when memory ran out.
bool read_ca_der(KTree *tree, std::vector<std::string> *out) {
  for (const char *field :
       {PROXY_CERTS_CURRENT_CA, PROXY_CERTS_NEW_CA, PROXY_CERTS_OLD_CA}) {
    size_t len = 0;
    OpenSSLPtr<unsigned char> der(KTREE_readBinary(tree, field, &len));
    // Any of the three may be missing.
    if (!der) {
      ERR_clear_error();
      continue;
    }
    out->emplace_back(reinterpret_cast<const char *>(der.get()), len);
  }
  return true;
}

// The CA certificates, decoded at the first call; those that do not decode
// are left out, as readCACerts leaves them out.  Null when memory ran out.
STACK_OF(X509) * ca_certs_of(ConsumerRequestContext *reco) {
  if (reco->ca_certs) return reco->ca_certs;
  kavo::X509StackPtr certs(sk_X509_new_null());
  if (!certs) return nullptr;
  for (const std::string &der : reco->ca_der) {
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert ||
        p != reinterpret_cast<const unsigned char *>(der.data()) + der.size()) {
      ERR_clear_error();
      continue;
    }
    if (!sk_X509_push(certs.get(), cert.get())) return nullptr;
    cert.release();
  }
  reco->ca_certs = certs.release();
  return reco->ca_certs;
}

// Steps 2 to 6 of building a context: everything read from the tree (a
// handle of its own on the base of the given one, else on the root).
// The seal certificate (consumers that seal locally) and the producer
// time-out, from which the query's deadline runs.
bool read_timeout_and_seal(ConsumerRequestContext *reco, int side,
                           KTree *tree) {
  constexpr int F = CONSUMER_F_RECO_READ_CONFIGURATION;
  long timeout = 0;
  if (side == RECO_SIDE_CONSUMER) {
    long seal_active = 0;
    KAVO_ENSURE(KTREE_readInt(tree, TREEPATH_SEAL_LOCAL_ACTIVE, &seal_active),
                false, cons_err(F, CONSUMER_R_CANNOT_LOAD_LOCAL_SEAL_STATUS));
    if (seal_active != 0) {
      reco->seal_local_cert = KTREE_readCert(tree, TREEPATH_SEAL_LOCAL_CERT);
      KAVO_ENSURE(reco->seal_local_cert, false,
                  cons_err(F, CONSUMER_R_CANNOT_LOAD_LOCAL_SEAL_CERT));
    }
    KAVO_ENSURE(KTREE_readInt(tree, TREEPATH_PRODUCER_TIMEOUT, &timeout), false,
                cons_err(F, CONSUMER_R_CANNOT_LOAD_PRODUCER_TIMEOUT));
  } else {
    KAVO_ENSURE(KTREE_readIntDefault(tree, TREEPATH_PRODUCER_TIMEOUT, &timeout,
                                     kDefaultProducerTimeout),
                false, cons_err(F, CONSUMER_R_CANNOT_LOAD_PRODUCER_TIMEOUT));
  }
  reco->producer_timeout = timeout;
  reco->deadline = UTIL_monotonicTime(nullptr) + timeout;
  return true;
}

// The CA certificates and the organisation's own certificate (the current
// one, else the next).
bool read_certificates(ConsumerRequestContext *reco, int side, KTree *tree) {
  constexpr int F = CONSUMER_F_RECO_READ_CONFIGURATION;
  KAVO_ENSURE(read_ca_der(tree, &reco->ca_der), false,
              cons_err(F, CONSUMER_R_CANNOT_READ_CA_CERTS));
  const char *name = reco->own_name;
  int consumer = side == RECO_SIDE_CONSUMER;
  reco->own_cert = readOrgCert(tree, name, consumer, 0, 0);
  if (!reco->own_cert) {
    ERR_clear_error();
    reco->own_cert = readOrgCert(tree, name, consumer, 0, 1);
  }
  if (!reco->own_cert) {
    cons_err(F, CONSUMER_R_CANNOT_LOAD_CERTIFICATE);
    ERR_add_error_data(2, kSideData[side], name);
    return false;
  }
  return true;
}

// The organisation's key from its branch, decrypted with the master
// password.
bool read_own_key(ConsumerRequestContext *reco, int side, KTree *tree) {
  constexpr int F = CONSUMER_F_RECO_READ_CONFIGURATION;
  const char *name = reco->own_name;
  KAVO_ENSURE(KTREE_forward(tree, kSideBranch[side]), false,
              cons_err(F, CONSUMER_R_CANNOT_OPEN_CONFIGURATION));
  if (!KTREE_branchExists(tree, name) || !KTREE_forward(tree, name)) {
    cons_err(F, side == RECO_SIDE_CONSUMER ? CONSUMER_R_CONSUMER_NOT_FOUND
                                           : CONSUMER_R_PRODUCER_NOT_FOUND);
    ERR_add_error_data(1, name);
    return false;
  }
  {
    // The copy of the master password is wiped as soon as the key is read.
    MasterPassword password(UTIL_globalStringRead());
    KAVO_ENSURE(password, false, cons_err(F, CONSUMER_R_PASSWORD_NOT_ENTERED));
    reco->own_key = KTREE_readKey(tree, "current_key", password.get());
  }
  if (!reco->own_key) {
    cons_err(F, CONSUMER_R_CANNOT_LOAD_KEY);
    ERR_add_error_data(2, kSideData[side], name);
    return false;
  }
  return true;
}

// Everything the context takes from the configuration, under one read
// lock of the tree (a copy of base, else the installation's).
bool read_configuration(ConsumerRequestContext *reco, int side,
                        const KTree *base) {
  constexpr int F = CONSUMER_F_RECO_READ_CONFIGURATION;
  kavo::KTreePtr tree(base ? kavo::KTreePtr(KTREE_dup(base))
                           : kavo::ktree_open_root());
  KAVO_ENSURE(tree, false, cons_err(F, CONSUMER_R_CANNOT_OPEN_CONFIGURATION));
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  KAVO_ENSURE(lock, false, cons_err(F, CONSUMER_R_CANNOT_OPEN_CONFIGURATION));
  return read_timeout_and_seal(reco, side, tree.get()) &&
         read_certificates(reco, side, tree.get()) &&
         read_own_key(reco, side, tree.get());
}

bool make_tls_context(ConsumerRequestContext *reco) {
  reco->ssl_ctx = UTIL_createClientSSL(reco->own_cert, reco->own_key, 0);
  if (!reco->ssl_ctx)
    return KAVO_FAIL(
        false,
        cons_err(CONSUMER_F_RECO_INIT, CONSUMER_R_CANNOT_CREATE_SSL_CONTEXT),
        KAVO_DATA("consumer=", reco->own_name));
  SSL_CTX_set_options(reco->ssl_ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_ex_data(reco->ssl_ctx, UTIL_VERIFY_HOOK_INDEX,
                      &reco->verify_hook);
  return true;
}

// Sealing with the user's certificate is allowed for members of the seal
// group whose membership a CA of the configuration has signed.  1 allowed,
// 0 denied, -1 failure (queued).
int user_seal_allowed(ConsumerRequestContext *reco) {
  constexpr int F = CONSUMER_F_RECO_INIT;
  STACK_OF(GROUPCERT) *certs =
      DNS_getGroupCertificates(RECO_SEAL_GROUP, reco->own_name);
  if (!certs) {
    unsigned long oldest = ERR_peek_error();
    if (ERR_GET_LIB(oldest) == ERRLIB_number(&UTIL_error_library) &&
        ERR_GET_REASON(oldest) == UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER) {
      ERR_clear_error();
      return 0;
    }
    return KAVO_FAIL(-1, cons_err(F, CONSUMER_R_CANNOT_GET_GROUP_CERTS));
  }
  int result = 0;
  for (int i = 0; i < sk_GROUPCERT_num(certs); ++i) {
    GROUPCERT *member = sk_GROUPCERT_value(certs, i);
    STACK_OF(X509) *cas = ca_certs_of(reco);
    if (!cas) {
      result = KAVO_FAIL(-1, cons_err(F, CONSUMER_R_MALLOC_FAILURE));
      break;
    }
    X509 *ca = CERT_findByKeyIdentifier(cas, member->keyIdentifier);
    if (!ca) continue;
    EVP_PKEY *key = X509_get0_pubkey(ca);
    if (!key) {
      result = KAVO_FAIL(-1, cons_err(F, CONSUMER_R_CANNOT_GET_PUBLIC_KEY));
    } else if (GROUPCERT_verifyMemberSignature(
                   key, RECO_SEAL_GROUP, reco->own_name, member->signature,
                   member->signatureLength) != 1) {
      result = KAVO_FAIL(-1, cons_err(F, CONSUMER_R_BAD_GROUP_CERTIFICATE));
    } else {
      result = 1;
    }
    break;
  }
  sk_GROUPCERT_pop_free(certs, GROUPCERT_free);
  return result;
}

// The user's certificate becomes the only seal certificate, allowed or not
// (a denied context is refused before anything is logged).
bool take_user_seal(ConsumerRequestContext *reco, X509 *user_cert) {
  constexpr int F = CONSUMER_F_RECO_INIT;
  KAVO_ENSURE(X509_up_ref(user_cert) == 1, false,
              cons_err(F, CONSUMER_R_MALLOC_FAILURE));
  reco->seal_user_cert = user_cert;
  int allowed = user_seal_allowed(reco);
  if (allowed < 0) return false;
  reco->seal_user_denied = allowed == 0;
  if (reco->seal_certs) {
    KAVO_ENSURE(sk_X509_num(reco->seal_certs) == 1, false,
                cons_err(F, CONSUMER_R_INVALID_QUERY));
    sk_X509_set(reco->seal_certs, 0, user_cert);
    return true;
  }
  reco->seal_certs = sk_X509_new_null();
  KAVO_ENSURE(reco->seal_certs && sk_X509_push(reco->seal_certs, user_cert),
              false, cons_err(F, CONSUMER_R_MALLOC_FAILURE));
  return true;
}

bool is_single_name(const char *name) {
  return name && UTIL_isPathComponent(name);
}

// One attempt of the parallel connect.
struct Attempt {
  BioPtr bio;
  uint32_t address = 0;
  int fd = -1;
};

// Starts a non-blocking connect; false when the BIO cannot be made.  A
// connect that fails at once leaves the attempt without its BIO.
bool start_attempt(Attempt &attempt, int port, bool *done) {
  std::string target =
      kavo::dotted_address(attempt.address) + ":" + std::to_string(port);
  attempt.bio.reset(BIO_new_connect(target.c_str()));
  if (!attempt.bio || BIO_set_nbio(attempt.bio.get(), 1) != 1) return false;
  int rc = BIO_do_connect(attempt.bio.get());
  if (rc > 0) {
    *done = true;
  } else if (!BIO_should_retry(attempt.bio.get())) {
    attempt.bio.reset();
  } else {
    attempt.fd = static_cast<int>(BIO_get_fd(attempt.bio.get(), nullptr));
  }
  ERR_clear_error();
  return true;
}

// Waits for the open attempts until the deadline; the index of the one
// that connected, or -1 (queued).
int wait_for_any(std::vector<Attempt> &attempts, int64_t deadline) {
  constexpr int F = CONSUMER_F_DO_SELECT_FOR_WRITE;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> owners;
    for (size_t i = 0; i < attempts.size(); ++i) {
      if (!attempts[i].bio) continue;
      KAVO_ENSURE(attempts[i].fd >= 0, -1,
                  cons_err(F, CONSUMER_R_INVALID_FILE_DESCIPTOR));
      fds.push_back({attempts[i].fd, POLLOUT, 0});
      owners.push_back(i);
    }
    // Every address refused: waiting longer cannot change the answer.
    if (fds.empty()) return -1;
    int64_t remaining = deadline - UTIL_monotonicTime(nullptr);
    KAVO_ENSURE(remaining >= 0, -1,
                cons_err(F, CONSUMER_R_CONNECTION_TIMED_OUT));
    int n = poll(fds.data(), fds.size(), static_cast<int>(remaining * 1000));
    if (n < 0 && errno == EINTR) continue;
    KAVO_ENSURE(n >= 0, -1, SYSerr(SYS_F_POLL, errno));
    KAVO_ENSURE(n > 0, -1, cons_err(F, CONSUMER_R_CONNECTION_TIMED_OUT));
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Attempt &attempt = attempts[owners[k]];
      if (BIO_do_connect(attempt.bio.get()) > 0)
        return static_cast<int>(owners[k]);
      if (!BIO_should_retry(attempt.bio.get())) attempt.bio.reset();
      ERR_clear_error();
    }
  }
}

void log_debug(ConsumerRequestContext *reco, const char *text) {
  LOG_logAndAlert(LOG_DEBUG, nullptr, 0, 0, reco->own_name, reco->producer_name,
                  nullptr, "%s", text);
}

// XML 1.0 holds tab, line feed, carriage return and everything from space
// up; the other control characters become '?' so that a producer's text
// reads the same in the fault record, its XML and the log.
void make_xml_safe(char *text) {
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p)
    if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') *p = '?';
}

// RECO_getSSLBio, offering the stored session only when offer_session is
// set; *offered (may be null) tells whether one was offered.
BIO *tls_bio(ConsumerRequestContext *reco, BIO *socket, uint32_t address,
             bool offer_session, bool *offered) {
  kavo::SslSessionPtr session(
      offer_session ? readSession(address, reco->own_cert, reco->producer_name)
                    : nullptr);
  if (!session) {
    LOG_logAndAlert(LOG_DEBUG, nullptr, 0, 0, reco->own_name,
                    reco->producer_name, nullptr,
                    "No old SSL session to resume for %x/%s", ntohl(address),
                    reco->producer_name);
  }
  BIO *bio = UTIL_createSSLBIO(reco->ssl_ctx, socket, 1);
  if (!bio)
    return KAVO_FAIL(nullptr, cons_err(CONSUMER_F_RECO_GET_CONNECTION_BIO,
                                       CONSUMER_R_CANNOT_CREATE_DLBIO));
  SSL *ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  // A resumed session skips the producer's certificate check: offered only
  // while the directory still marks that certificate valid.
  if (session && ssl && UTIL_restoreSessionCipher(ssl, session.get()) &&
      UTIL_sessionPeerValid(ssl, session.get()) &&
      SSL_set_session(ssl, session.get()) == 1 && offered)
    *offered = true;
  ERR_clear_error();
  // The deadline filter completes the handshake on first use, and that
  // use reports a failure that comes already in this start.
  UTIL_startHandshake(bio);
  return bio;
}

// Drives the TLS handshake of tls (over a non-blocking socket) to its end
// within seconds; false with the failure queued.
bool complete_handshake(BIO *tls, int seconds) {
  constexpr int F = CONSUMER_F_INITIALIZE_CHI_PROTO;
  int fd = -1;
  if (BIO_get_fd(tls, &fd) < 0 || fd < 0)
    return KAVO_FAIL(false, cons_err(F, CONSUMER_R_CANNOT_CREATE_CONNECTION));
  int64_t deadline = UTIL_monotonicTime(nullptr) + seconds;
  for (;;) {
    if (BIO_do_handshake(tls) > 0) return true;
    if (!BIO_should_retry(tls))
      return KAVO_FAIL(false,
                       cons_err(F, CONSUMER_R_CANNOT_INITIALIZE_PROTOCOL));
    short events = BIO_should_write(tls) ? POLLOUT : POLLIN;
    int64_t left = deadline - UTIL_monotonicTime(nullptr);
    int wait_ms =
        left > INT_MAX / 1000 ? INT_MAX : static_cast<int>(left * 1000);
    if (left <= 0 ||
        UTIL_pollOne(fd, events, -1, wait_ms, nullptr) != UTIL_POLL_READY)
      return KAVO_FAIL(false, cons_err(F, CONSUMER_R_CONNECTION_TIMED_OUT));
  }
}

// The link to the producer over a connected socket: the preamble, then
// TLS, both under the deadline filter, which is returned on top; null on
// failure.  *session_refused is set when the handshake failed while a
// stored session was offered.
BIO *open_link(ConsumerRequestContext *reco, BioPtr socket, uint32_t address,
               bool offer_session, bool *session_refused) {
  constexpr int F = CONSUMER_F_INITIALIZE_CHI_PROTO;
  BioPtr dlbio(BIO_new(BIO_s_dlsocket()));
  KAVO_ENSURE(dlbio, nullptr, cons_err(F, CONSUMER_R_MALLOC_FAILURE));
  BIO_set_dlsocket_deadline(dlbio.get(), reco->producer_timeout);
  BIO_set_dlsocket_timeout(dlbio.get(), reco->producer_timeout);
  if (!RECO_sendProducerName(reco, socket.get(), dlbio.get())) return nullptr;
  bool offered = false;
  BIO *tls = tls_bio(reco, socket.get(), address, offer_session, &offered);
  if (!tls) return nullptr;
  socket.release();  // now below the TLS BIO
  BioPtr filter(dlbio.release());
  BIO_push(filter.get(), tls);
  // Without a stored session the handshake is left to the first exchange,
  // whose failures callers report as they always did; with one it is done
  // here, so that a refused resumption can still be tried without it.
  if (offered && !complete_handshake(tls, reco->producer_timeout)) {
    if (session_refused) *session_refused = true;
    return nullptr;
  }
  return filter.release();
}

// open_link, and once more on a new connection without the stored session
// when the producer refused it: a session it no longer knows, or one whose
// secrets were damaged, would otherwise fail every run until it expires.
// The file goes, so the next run does not offer it again.
BIO *open_link_once_more(ConsumerRequestContext *reco, BioPtr socket,
                         uint32_t address) {
  bool refused = false;
  BIO *filter = open_link(reco, std::move(socket), address, true, &refused);
  if (filter || !refused) return filter;
  LOG_logAndAlertStack(LOG_WARNING, nullptr, 0, 0, reco->own_name,
                       reco->producer_name, nullptr,
                       "Resuming the stored SSL session failed, trying "
                       "without it",
                       1);
  ERR_clear_error();
  deleteSession(address, reco->own_cert, reco->producer_name);
  ERR_clear_error();
  BioPtr again(RECO_getConnectionBioForIp(reco, address));
  if (!again) return nullptr;
  return open_link(reco, std::move(again), address, false, nullptr);
}

// The CHI chain over the link opened on socket (tried once more without a
// stored session where that fails); the chain's filter in *filter_out.  A
// chain that cannot start is queued under function.
CHI *chi_over_link(ConsumerRequestContext *reco, BioPtr socket,
                   uint32_t address, int function, BIO **filter_out) {
  BIO *filter = open_link_once_more(reco, std::move(socket), address);
  if (!filter) return nullptr;
  CHI *chi = CHI_init(filter);
  if (!chi) {
    BIO_free_all(filter);
    return KAVO_FAIL(nullptr,
                     cons_err(function, CONSUMER_R_CANNOT_INITIALIZE_PROTOCOL));
  }
  if (filter_out) *filter_out = filter;
  return chi;
}

}  // namespace

extern "C" {

ConsumerRequestContext *RECO_newClient(char *producer_name, char *own_name,
                                       int side) {
  return RECO_newClientInTree(producer_name, own_name, side, nullptr);
}

ConsumerRequestContext *RECO_newClientInTree(char *producer_name,
                                             char *own_name, int side,
                                             const KTree *tree) {
  KAVO_REQUIRE("RECO_newClient", producer_name && own_name);
  KAVO_REQUIRE("RECO_newClient",
               side == RECO_SIDE_CONSUMER || side == RECO_SIDE_PRODUCER);
  auto *reco = new (std::nothrow) ConsumerRequestContext;
  KAVO_ENSURE(reco, nullptr,
              cons_err(CONSUMER_F_RECO_INIT, CONSUMER_R_MALLOC_FAILURE));
  kavo::RecoPtr owner(reco);
  reco->producer_name = producer_name;
  reco->own_name = own_name;
  reco->verify_hook = {verifyProducerCert, reco};
  bool ok = read_configuration(reco, side, tree);
  if (ok && side == RECO_SIDE_CONSUMER && reco->seal_local_cert) {
    reco->seal_certs = sk_X509_new_null();
    ok = reco->seal_certs &&
         sk_X509_push(reco->seal_certs, reco->seal_local_cert);
    if (!ok) cons_err(CONSUMER_F_RECO_INIT, CONSUMER_R_MALLOC_FAILURE);
  }
  ok = ok && make_tls_context(reco);
  if (!ok) {
    // The names stay the caller's.
    reco->producer_name = nullptr;
    reco->own_name = nullptr;
    return nullptr;
  }
  return owner.release();
}

ConsumerRequestContext *RECO_newFromMessage(const SoapMessage *request) {
  return RECO_newFromMessageInTree(request, nullptr);
}

ConsumerRequestContext *RECO_newFromMessageInTree(const SoapMessage *request,
                                                  const KTree *tree) {
  KAVO_REQUIRE("RECO_newFromMessage", request);
  KAVO_ENSURE(
      is_single_name(request->receiver) && is_single_name(request->sender),
      nullptr, cons_err(CONSUMER_F_RECO_INIT, CONSUMER_R_INVALID_QUERY));
  OpenSSLPtr<char> producer(UTIL_strdup(request->receiver));
  OpenSSLPtr<char> consumer(UTIL_strdup(request->sender));
  KAVO_ENSURE(producer && consumer, nullptr,
              cons_err(CONSUMER_F_RECO_INIT, CONSUMER_R_MALLOC_FAILURE));
  UTIL_strToLower(producer.get());
  kavo::RecoPtr reco(RECO_newClientInTree(producer.get(), consumer.get(),
                                          RECO_SIDE_CONSUMER, tree));
  if (!reco) return nullptr;
  producer.release();
  consumer.release();
  if (request->user_seal_cert &&
      !take_user_seal(reco.get(), request->user_seal_cert))
    return nullptr;
  return reco.release();
}

void RECO_freeClient(ConsumerRequestContext *reco) {
  if (!reco) return;
  OPENSSL_free(reco->producer_name);
  OPENSSL_free(reco->own_name);
  X509_free(reco->own_cert);
  X509_free(reco->peer_cert);
  EVP_PKEY_free(reco->own_key);
  X509_free(reco->sign_cert);
  OPENSSL_free(reco->sign_key_card_serial);
  SSL_CTX_free(reco->ssl_ctx);
  sk_X509_pop_free(reco->ca_certs, X509_free);
  X509_free(reco->seal_local_cert);
  X509_free(reco->seal_user_cert);
  sk_X509_free(reco->seal_certs);
  delete reco;
}

const char *RECO_peekProducerName(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_peekProducerName", reco);
  return reco->producer_name;
}
const char *RECO_peekConsumerName(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_peekConsumerName", reco);
  return reco->own_name;
}
X509 *RECO_peekMyCert(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_peekMyCert", reco);
  return reco->own_cert;
}
EVP_PKEY *RECO_peekMyKey(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_peekMyKey", reco);
  return reco->own_key;
}
X509 *RECO_peekMySignCert(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_peekMySignCert", reco);
  return reco->sign_cert;
}
const char *RECO_peekMySignKeyCardSerialNumber(
    const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_peekMySignKeyCardSerialNumber", reco);
  return reco->sign_key_card_serial;
}
int64_t RECO_getProducerTimeout(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_getProducerTimeout", reco);
  return reco->producer_timeout;
}
STACK_OF(X509) * RECO_peekSealCerts(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("RECO_peekSealCerts", reco);
  return reco->seal_user_denied ? nullptr : reco->seal_certs;
}
int isUserSealDenied(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("isUserSealDenied", reco);
  return reco->seal_user_denied;
}
int usesUserSeal(const ConsumerRequestContext *reco) {
  KAVO_REQUIRE("usesUserSeal", reco);
  return reco->seal_user_cert && !reco->seal_user_denied;
}
void RECO_setPeerCert(ConsumerRequestContext *reco, X509 *cert) {
  KAVO_REQUIRE("RECO_setPeerCert", reco);
  X509_free(reco->peer_cert);
  reco->peer_cert = cert;
}

BIO *RECO_connectToAny(const uint32_t *addresses, size_t count, int port,
                       int64_t deadline, uint32_t *chosen) {
  std::vector<Attempt> attempts(count);
  int winner = -1;
  for (size_t i = 0; i < count && winner < 0; ++i) {
    attempts[i].address = addresses[i];
    bool done = false;
    if (!start_attempt(attempts[i], port, &done)) return nullptr;
    if (done) winner = static_cast<int>(i);
  }
  if (winner < 0) winner = wait_for_any(attempts, deadline);
  if (winner < 0) return nullptr;
  // Every other attempt is closed when the vector goes.
  Attempt &won = attempts[static_cast<size_t>(winner)];
  int fd = static_cast<int>(BIO_get_fd(won.bio.get(), nullptr));
  if (fd < 0 || !UTIL_prepareSocket(fd) || !UTIL_prepareTCPSocket(fd))
    return nullptr;
  if (chosen) *chosen = won.address;
  return won.bio.release();
}

BIO *RECO_getConnectionBIO(ConsumerRequestContext *reco, uint32_t *address) {
  constexpr int F = CONSUMER_F_RECO_GET_CONNECTION_BIO;
  KAVO_REQUIRE("RECO_getConnectionBIO", reco);
  OpenSSLPtr<uint32_t> list(DNS_getProducerIPByName(reco->producer_name));
  if (!list || list.get()[0] == 0)
    return KAVO_FAIL(nullptr, cons_err(F, CONSUMER_R_CANNOT_RESOLVE_HOST_NAME),
                     KAVO_DATA(reco->producer_name));
  size_t count = 0;
  while (list.get()[count] != 0) ++count;
  BIO *bio = RECO_connectToAny(list.get(), count, RECO_PRODUCER_PORT,
                               reco->deadline, address);
  if (!bio) {
    cons_err(F, CONSUMER_R_CANNOT_CONNECT_TO_HOST);
    ERR_add_error_data(1, reco->producer_name);
  }
  return bio;
}

BIO *RECO_getConnectionBioForIp(ConsumerRequestContext *reco,
                                uint32_t address) {
  KAVO_REQUIRE("RECO_getConnectionBioForIp", reco);
  BIO *bio = RECO_connectToAny(&address, 1, RECO_PRODUCER_PORT, reco->deadline,
                               nullptr);
  if (!bio)
    cons_err(CONSUMER_F_RECO_GET_CONNECTION_BIO_FOR_IP,
             CONSUMER_R_CANNOT_CONNECT_TO_HOST);
  return bio;
}

int RECO_sendProducerName(ConsumerRequestContext *reco, BIO *socket,
                          BIO *dlbio) {
  KAVO_REQUIRE("RECO_sendProducerName", reco && socket && dlbio);
  unsigned char field[CHI_PREAMBLE_NAME_LEN] = {0};
  size_t len = strlen(reco->producer_name);
  memcpy(field, reco->producer_name, len < sizeof field ? len : sizeof field);
  BIO_push(dlbio, socket);
  unsigned char answer = 0xff;
  bool exchanged = BIO_write(dlbio, field, sizeof field) == sizeof field &&
                   BIO_read(dlbio, &answer, 1) == 1;
  BIO_pop(dlbio);
  if (!exchanged) return 0;
  int reason = 0;
  switch (answer) {
    case CHI_PREAMBLE_OK:
      return 1;
    case CHI_PREAMBLE_UNKNOWN:
      reason = CONSUMER_R_INVALID_PRODUCER_NAME;
      break;
    case CHI_PREAMBLE_IGNORED:
      reason = CONSUMER_R_IGNORED_PRODUCER_NAME;
      break;
    case CHI_PREAMBLE_FAILED:
      reason = CONSUMER_R_UNKNOWN_ERROR;
      break;
    default:
      reason = CONSUMER_R_INVALID_MESSAGE_FROM_PRODUCER;
  }
  return KAVO_FAIL(0, cons_err(CONSUMER_F_SEND_PRODUCER_NAME, reason),
                   KAVO_DATA(reco->producer_name));
}

BIO *RECO_getSSLBio(ConsumerRequestContext *reco, BIO *socket,
                    uint32_t address) {
  KAVO_REQUIRE("RECO_getSSLBio", reco && socket);
  return tls_bio(reco, socket, address, true, nullptr);
}

int verifyProducerCert(X509 *cert, void *arg) {
  auto *reco = static_cast<ConsumerRequestContext *>(arg);
  if (!cert || !reco) return X509_V_ERR_APPLICATION_VERIFICATION;
  if (CERT_check_dnsname(cert, reco->producer_name) != 1)
    return X509_V_ERR_INVALID_PURPOSE;
  STACK_OF(X509) *cas = ca_certs_of(reco);
  if (!cas) return X509_V_ERR_OUT_OF_MEM;
  return verifyWithCACerts(cert, cas);
}

int RECO_verifySignature(ConsumerRequestContext *reco, const SIGM *sm) {
  constexpr int F = CONSUMER_F_RECO_VERIFY_SIGNATURE;
  KAVO_REQUIRE("RECO_verifySignature", reco && sm);
  if (!SIGM_isBatchSignature(sm)) {
    KAVO_ENSURE(reco->peer_cert, -1,
                cons_err(F, CONSUMER_R_PEER_CERTIFICATE_NOT_FOUND));
    return SIGM_verifySignature(sm, reco->peer_cert);
  }
  kavo::X509StackPtr certs(DNS_getProducerSignCertsByName(reco->producer_name));
  if (!certs)
    return KAVO_FAIL(
        -1, cons_err(F, CONSUMER_R_CANNOT_GET_PRODUCER_SIGN_CERTIFICATE),
        KAVO_DATA(reco->producer_name));
  X509 *cert = CERT_findByDigest(certs.get(), SIGM_peekCertificateHash(sm));
  KAVO_ENSURE(cert, -1,
              cons_err(F, CONSUMER_R_PRODUCER_SIGN_CERTIFICATE_NOT_FOUND));
  switch (DNS_certIsValid(cert)) {
    case 1:
      // The directory entry alone proves nothing about who issued it.
      if (verifyWithCACerts(cert, ca_certs_of(reco)) != X509_V_OK ||
          CERT_check_dnsname(cert, reco->producer_name) != 1)
        return KAVO_FAIL(
            -1, cons_err(F, CONSUMER_R_PRODUCER_SIGN_CERTIFICATE_NOT_TRUSTED),
            KAVO_DATA(reco->producer_name));
      return SIGM_verifySignature(sm, cert);
    case 0:
      return KAVO_FAIL(
          -1, cons_err(F, CONSUMER_R_PRODUCER_SIGN_CERTIFICATE_REVOKED));
    default:
      return KAVO_FAIL(
          -1, cons_err(F, CONSUMER_R_CANNOT_GET_PRODUCER_SIGN_CERTIFICATE),
          KAVO_DATA(reco->producer_name));
  }
}

void RECO_sendClientQueryInfo(ConsumerRequestContext *reco,
                              const SoapMessage *message,
                              unsigned long long start_ms,
                              unsigned long long end_ms) {
  KAVO_REQUIRE("RECO_sendClientQueryInfo", reco && message);
  if (!message->query_name || !message->user_id || !message->query_id) {
    LOG_logAndAlert(LOG_WARNING, nullptr, 0, 0, reco->own_name,
                    reco->producer_name, nullptr, "%s",
                    "SOAP message does not have query name, user id or query "
                    "id, not sending to monitoring station");
    return;
  }
  const char *socket = MOPO_peekLocalQuerySocket();
  if (!socket) return;
  sendQueryInfo(socket, reco->own_name, message->query_name,
                strlen(message->query_name), message->query_id,
                message->user_id, start_ms, end_ms);
}

CHI *initializeChiProto(ConsumerRequestContext *reco, BIO **dlbio_out) {
  constexpr int F = CONSUMER_F_INITIALIZE_CHI_PROTO;
  KAVO_REQUIRE("initializeChiProto", reco);
  if (dlbio_out) *dlbio_out = nullptr;
  uint32_t address = 0;
  BioPtr socket(RECO_getConnectionBIO(reco, &address));
  KAVO_ENSURE(socket, nullptr,
              cons_err(F, CONSUMER_R_CANNOT_CREATE_CONNECTION));
  return chi_over_link(reco, std::move(socket), address, F, dlbio_out);
}

CHI *initializeChiProtoForIp(ConsumerRequestContext *reco, uint32_t address) {
  constexpr int F = CONSUMER_F_INITIALIZE_CHI_PROTO_FOR_IP;
  KAVO_REQUIRE("initializeChiProtoForIp", reco);
  BioPtr socket(RECO_getConnectionBioForIp(reco, address));
  KAVO_ENSURE(socket, nullptr,
              cons_err(F, CONSUMER_R_CANNOT_CREATE_CONNECTION));
  return chi_over_link(reco, std::move(socket), address,
                       CONSUMER_F_PROCESS_CONNECTION, nullptr);
}

void saveSessionInfo(CHI *chi, ConsumerRequestContext *reco) {
  KAVO_REQUIRE("saveSessionInfo", chi && reco);
  RECO_setPeerCert(reco, CHI_getPeerCert(chi));
  uint32_t address = 0;
  if (!CHI_getPeerIP(chi, reinterpret_cast<unsigned char *>(&address))) {
    log_debug(reco, "saveSessionInfo: Couldn't get peer IP");
    ERR_clear_error();
    return;
  }
  // A resumed session is the one already on file and unchanged (no
  // tickets): writing it again would only put disk work on the path to
  // every answer.
  SSL_SESSION *session = CHI_peekSSLSession(chi);
  if (session && CHI_sessionResumed(chi)) return;
  if (!writeSession(address, session, reco->own_cert, reco->producer_name)) {
    LOG_logAndAlertStack(LOG_WARNING, nullptr, 0, 0, reco->own_name,
                         reco->producer_name, nullptr,
                         "Warning: cannot save SSL session", 1);
    ERR_clear_error();
  }
}

char *extractComponent(const unsigned char **cursor, size_t *remaining) {
  KAVO_REQUIRE("extractComponent", cursor && remaining);
  if (*remaining == 0) return nullptr;
  const unsigned char *start = *cursor;
  const void *nul = memchr(start, 0, *remaining);
  size_t len =
      nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - start)
          : *remaining;
  size_t consumed = nul ? len + 1 : len;
  *cursor += consumed;
  *remaining -= consumed;
  if (len == 0) return nullptr;
  char *text = static_cast<char *>(OPENSSL_malloc(len + 1));
  KAVO_ENSURE(
      text, nullptr,
      cons_err(CONSUMER_F_EXTRACT_COMPONENT, CONSUMER_R_MALLOC_FAILURE));
  memcpy(text, start, len);
  text[len] = '\0';
  make_xml_safe(text);
  return text;
}

void decodeFault(const unsigned char *bytes, size_t len, char **code,
                 char **string, char **actor, char **detail) {
  KAVO_REQUIRE("decodeFault", code && string && actor && detail);
  const unsigned char *cursor = bytes;
  size_t remaining = bytes ? len : 0;
  *code = extractComponent(&cursor, &remaining);
  *string = extractComponent(&cursor, &remaining);
  *actor = extractComponent(&cursor, &remaining);
  *detail = extractComponent(&cursor, &remaining);
}

char *decodeError(const unsigned char *bytes, size_t len, long *number) {
  KAVO_REQUIRE("decodeError", number);
  if (!bytes || len < 5) return nullptr;
  uint32_t status = 0;
  kavo::Cursor(bytes, len).u32(&status);
  *number = static_cast<long>(status);
  char *text = UTIL_strndup(reinterpret_cast<const char *>(bytes + 4),
                            static_cast<int>(len - 4));
  if (text) make_xml_safe(text);
  return text;
}

}  // extern "C"

// The caller check that the web front ends (askgate, linkfetch) make
// before they speak for a consumer.
namespace {

bool is_off(const char *value) {
  return !value || strcmp(value, "0") == 0 || strcasecmp(value, "off") == 0;
}

// The certificate in the web server's PEM text as DER: one DER SEQUENCE
// spanning the whole, empty when the text holds none.  Decoding it as a
// certificate is not needed to compare it, and OpenSSL's decoding of a
// certificate's public key costs more than the rest of the check.
std::string pem_certificate_der(const char *pem) {
  kavo::BioPtr bio(BIO_new_mem_buf(pem, -1));
  unsigned char *data = nullptr;
  long len = 0;
  if (!bio || !PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_X509,
                                  bio.get(), nullptr, nullptr))
    return {};
  kavo::OpenSSLPtr<unsigned char> owned(data);
  const unsigned char *p = data;
  long body = 0;
  int tag = 0, cls = 0;
  int rc = ASN1_get_object(&p, &body, &tag, &cls, len);
  if (rc != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
      cls != V_ASN1_UNIVERSAL || p + body != data + len)
    return {};
  return std::string(reinterpret_cast<const char *>(data),
                     static_cast<size_t>(len));
}

// The client-certificate test of peertype "https": the certificate the
// web server passed must be stored (DER) under its SHA-1 fingerprint among
// the consumer's certificates.
int check_client_certificate(KTree *tree) {
  constexpr int F = CONSUMER_F_CHECK_HTTPS;
  const char *pem = getenv("SSL_CLIENT_CERT");
  if (!pem || !*pem) pem = getenv("SSL_CLIENT_CERTIFICATE");
  KAVO_ENSURE(pem && *pem, 0, cons_err(F, CONSUMER_R_CERTIFICATE_IS_MISSING));
  std::string der = pem_certificate_der(pem);
  ERR_clear_error();
  KAVO_ENSURE(!der.empty(), 0,
              cons_err(F, CONSUMER_R_CANNOT_DECODE_CERTIFICATE));
  kavo::OpenSSLPtr<char> digest(
      UTIL_binarySHA1HexDigest(der.data(), der.size()));
  KAVO_ENSURE(digest, 0,
              cons_err(F, CONSUMER_R_CANNOT_COMPUTE_CERTIFICATE_FINGERPRINT));
  KAVO_ENSURE(
      KTREE_branchExists(tree, "https_certs") &&
          KTREE_forward(tree, "https_certs"),
      0, cons_err(F, CONSUMER_R_NO_VALID_CERTIFICATES_FOUND_FOR_THE_CONSUMER));
  size_t len = 0;
  kavo::OpenSSLPtr<unsigned char> stored(
      KTREE_readBinary(tree, digest.get(), &len));
  KTREE_back(tree);
  if (stored && len == der.size() && memcmp(stored.get(), der.data(), len) == 0)
    return 1;
  ERR_clear_error();
  return KAVO_FAIL(0,
                   cons_err(F, CONSUMER_R_THIS_CERTIFICATE_IS_NOT_AUTHORIZED));
}

}  // namespace

extern "C" {

int COCO_checkCaller(KTree *tree, int *by_certificate) {
  constexpr int F = CONSUMER_F_CHECK_HTTPS;
  KAVO_REQUIRE("COCO_checkCaller", tree);
  if (by_certificate) *by_certificate = 0;
  const char *https = getenv("HTTPS");
  const char *local = getenv("LOCAL");
  // No default: an access check that fails open would let any caller
  // speak, and sign, as this consumer.
  KAVO_ENSURE(KTREE_fieldExists(tree, "peertype"), 0,
              cons_err(F, CONSUMER_R_PEERTYPE_NOT_SET_FOR_THAT_CLIENT));
  kavo::OpenSSLPtr<char> peertype(KTREE_readString(tree, "peertype"));
  KAVO_ENSURE(peertype, 0, cons_err(F, CONSUMER_R_CANNOT_READ_CONFIGURATION));
  std::string_view type = peertype.get();
  if (type == "http") return 1;
  bool noauth = type == "https noauth";
  KAVO_ENSURE(
      type == "https" || noauth, 0,
      cons_err(F, CONSUMER_R_INVALID_PEERTYPE_CONFIGURED_FOR_THAT_CLIENT));
  if (local) return 1;
  KAVO_ENSURE(
      !is_off(https), 0,
      cons_err(F, CONSUMER_R_HTTP_CONNECTIONS_NOT_ALLOWED_FOR_THAT_CLIENT));
  if (noauth) return 1;
  int ok = check_client_certificate(tree);
  if (ok && by_certificate) *by_certificate = 1;
  return ok;
}

}  // extern "C"
