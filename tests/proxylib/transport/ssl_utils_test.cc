// TLS contexts: making them, and handshakes of our client and server (and
// openssl's own s_client and s_server) with certificates that the test
// directory (a real nsd) marks valid or not.
#include "proxylib/transport/ssl_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/errlib.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/ssl_session.h"
#include "tests/proxylib/transport/tls_pki.h"
#include "tests/support/directory.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::CertPtr;
using kavo::test::CtxPtr;
using kavo::test::handshake;
using kavo::test::SslPtr;
using kavo::test::TestPki;

constexpr char kOpenssl[] = "/usr/bin/openssl";

bool queued(int reason) {
  unsigned long e = ERR_peek_last_error();
  return e != 0 && ERR_GET_REASON(e) == reason;
}

std::string common_name(X509 *cert) {
  char buf[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf,
                            sizeof buf);
  return buf;
}

// A VerifyHook that records whom it was asked about and answers verdict.
struct Recorder {
  int verdict = X509_V_OK;
  std::vector<std::string> seen;
  VerifyHook hook{[](X509 *cert, void *arg) {
                    auto *self = static_cast<Recorder *>(arg);
                    self->seen.push_back(common_name(cert));
                    return self->verdict;
                  },
                  this};
};

class TlsContexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in every program of the system: a closed peer is an error, not a
    // signal.
    signal(SIGPIPE, SIG_IGN);
    ERR_load_UTIL_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  TestPki &pki_ = TestPki::get();
};

TEST_F(TlsContexts, InterProxyContextsSpeakOneSuiteOfTls12) {
  CertPtr cert = pki_.issue("p1");
  std::vector<CtxPtr> contexts;
  contexts.emplace_back(UTIL_createServerSSL(cert.get(), pki_.org_key()));
  contexts.emplace_back(UTIL_createClientSSL(cert.get(), pki_.org_key(), 0));
  for (const CtxPtr &ctx : contexts) {
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx.get());
    std::vector<std::string> tls12;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
      if (std::string(SSL_CIPHER_get_version(c)) != "TLSv1.3")
        tls12.push_back(SSL_CIPHER_get_name(c));
    }
    EXPECT_EQ(tls12, std::vector<std::string>{UTIL_INTERPROXY_CIPHERS});
    EXPECT_TRUE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET);
    EXPECT_FALSE(SSL_CTX_get_options(ctx.get()) & SSL_OP_IGNORE_UNEXPECTED_EOF);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()),
              SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT |
                  SSL_VERIFY_CLIENT_ONCE);
  }
}

TEST_F(TlsContexts, KeyThatDoesNotMatchTheCertificateIsRefused) {
  CertPtr cert = pki_.issue("p1");
  EXPECT_EQ(UTIL_createServerSSL(cert.get(), pki_.ca_key()), nullptr);
  EXPECT_TRUE(queued(UTIL_R_INCOMPATIBLE_KEY_AND_CERTIFICATE));
  ERR_clear_error();
  EXPECT_EQ(UTIL_createClientSSL(cert.get(), pki_.ca_key(), 1), nullptr);
  EXPECT_TRUE(queued(UTIL_R_INCOMPATIBLE_KEY_AND_CERTIFICATE));
}

TEST_F(TlsContexts, NullCertificateOrKeyIsAProgrammingError) {
  CertPtr cert = pki_.issue("p1");
  EXPECT_DEATH(UTIL_createServerSSL(nullptr, pki_.org_key()),
               "UTIL_createServerSSL");
  EXPECT_DEATH(UTIL_createClientSSL(cert.get(), nullptr, 0),
               "UTIL_createClientSSL");
}

TEST_F(TlsContexts, ModpGroups) {
  struct Case {
    int selector;
    int bits;
  };
  for (Case c : {Case{2, 1024}, Case{5, 1536}, Case{6, 2048}, Case{7, 3072},
                 Case{8, 4096}}) {
    SCOPED_TRACE(c.selector);
    EVP_PKEY *params = nullptr;
    ASSERT_EQ(dh_setModpGroup(&params, c.selector), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(params), c.bits);
    BIGNUM *g = nullptr;
    EXPECT_TRUE(EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_G, &g));
    EXPECT_TRUE(BN_is_word(g, 2));
    BN_free(g);
    int priv_len = 0;
    EXPECT_TRUE(
        EVP_PKEY_get_int_param(params, OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len));
    EXPECT_EQ(priv_len, 336);
    if (c.selector == 6) {
      // The group of the server contexts is RFC 3526 group 14.
      BIGNUM *p = nullptr, *want = BN_get_rfc3526_prime_2048(nullptr);
      EXPECT_TRUE(EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &p));
      EXPECT_EQ(BN_cmp(p, want), 0);
      BN_free(p);
      BN_free(want);
    }
    EVP_PKEY_free(params);
  }
  EVP_PKEY *params = nullptr;
  EXPECT_EQ(dh_setModpGroup(&params, 3), -1);
  EXPECT_EQ(params, nullptr);
  EXPECT_TRUE(queued(UTIL_R_UNKNOWN_MODP_GROUP));
}

TEST_F(TlsContexts, StoredSessionIsOfferedOnlyWithAUsableCipher) {
  CertPtr cert = pki_.issue("c1");
  CtxPtr interproxy(UTIL_createClientSSL(cert.get(), pki_.org_key(), 0));
  SslPtr ssl(SSL_new(interproxy.get()));
  kavo::test::SessionPtr session(SSL_SESSION_new());
  EXPECT_EQ(UTIL_restoreSessionCipher(ssl.get(), session.get()), 0);
  const unsigned char dhe[] = {0x00, 0x9F};    // DHE-RSA-AES256-GCM-SHA384
  const unsigned char ecdhe[] = {0xC0, 0x2F};  // ECDHE-RSA-AES128-GCM-SHA256
  SSL_SESSION_set_cipher(session.get(), SSL_CIPHER_find(ssl.get(), dhe));
  EXPECT_EQ(UTIL_restoreSessionCipher(ssl.get(), session.get()), 1);
  SSL_SESSION_set_cipher(session.get(), SSL_CIPHER_find(ssl.get(), ecdhe));
  EXPECT_EQ(UTIL_restoreSessionCipher(ssl.get(), session.get()), 0);
}

// ---- handshakes against the directory --------------------------------------

std::string sha1_hex(X509 *cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha1(), md, &len);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    snprintf(two, sizeof two, "%02X", md[i]);
    hex += two;
  }
  return hex;
}

// Certificates p1 and c1 are valid in the directory; p1-revoked and
// c1-revoked are not listed.  Every context carries its own recorder.
// Both ends of a socket pair, non-blocking, as the deadline filter and
// the daemons keep theirs.
bool nonblocking_pair(int sv[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                    sv) == 0;
}

class TlsHandshakes : public TlsContexts {
 protected:
  void SetUp() override {
    TlsContexts::SetUp();
    for (const char *name :
         {"p1", "c1", "p1-revoked", "c1-revoked", "p1-odd", "c1-odd"}) {
      certs_[name] = pki_.issue(name);
      kavo::test::write_file(dir_.file(std::string(name) + ".pem"),
                             kavo::test::pem_of(certs_[name].get()));
    }
    kavo::test::write_file(dir_.file("key.pem"),
                           kavo::test::pem_of(pki_.org_key()));
    kavo::test::write_file(dir_.file("ca.pem"), kavo::test::pem_of(pki_.ca()));
    directory_ = std::make_unique<kavo::test::DirectoryServer>(
        dir_.path(), directory({"p1", "c1"}));
  }

  // The directory marking the certificates of valid as valid.  p1-odd and
  // c1-odd have validity records that say neither yes nor no.  Answers
  // live one second in resolvers' caches.
  std::string directory(const std::vector<std::string> &valid) {
    std::string listed;
    for (const std::string &name : valid)
      listed += (listed.empty() ? "\"" : ", \"") + name + ".pem\"";
    std::string odd;
    for (const char *name : {"p1-odd", "c1-odd"})
      odd += std::string(odd.empty() ? "" : ", ") + "[\"" +
             sha1_hex(certs_[name].get()) + ".certs\", \"TXT\", \"Valid\"]";
    return R"({"zone": "dir.test", "ttl": 1, "valid": [)" + listed +
           R"(], "records": [)" + odd + "]}";
  }

  // Serves valid from now on, once what resolvers cached has expired.
  void revalidate(const std::vector<std::string> &valid) {
    directory_->replace(directory(valid));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }

  CtxPtr server(const char *name, Recorder &hook) {
    CtxPtr ctx(UTIL_createServerSSL(certs_[name].get(), pki_.org_key()));
    EXPECT_TRUE(ctx);
    SSL_CTX_set_app_data(ctx.get(), &hook.hook);
    SSL_CTX_set_session_id_context(
        ctx.get(), reinterpret_cast<const unsigned char *>("chi_proxy"), 9);
    return ctx;
  }
  // A producer's context on servgate's session cache, emptied first.
  CtxPtr cached_server(const char *name, Recorder &hook) {
    init_producer_session_cache();
    producer_session_cache_flush();
    CtxPtr ctx = server(name, hook);
    use_producer_session_cache(ctx.get());
    return ctx;
  }
  CtxPtr client(const char *name, Recorder &hook, int flag = 0) {
    CtxPtr ctx(UTIL_createClientSSL(certs_[name].get(), pki_.org_key(), flag));
    EXPECT_TRUE(ctx);
    SSL_CTX_set_app_data(ctx.get(), &hook.hook);
    return ctx;
  }

  kavo::test::TempDir dir_;
  std::map<std::string, CertPtr> certs_;
  std::unique_ptr<kavo::test::DirectoryServer> directory_;
};

TEST_F(TlsHandshakes, ValidCertificatesHandshakeAndResumeThroughServerCache) {
  init_producer_session_cache();
  producer_session_cache_flush();
  Recorder server_hook, client_hook, other_hook;
  CtxPtr producer = server("p1", server_hook);
  use_producer_session_cache(producer.get());
  CtxPtr consumer = client("c1", client_hook);

  auto first = handshake(consumer.get(), producer.get());
  ASSERT_TRUE(first.client.ok);
  ASSERT_TRUE(first.server.ok);
  EXPECT_EQ(first.client.version, "TLSv1.2");
  EXPECT_EQ(first.client.cipher, UTIL_INTERPROXY_CIPHERS);
  EXPECT_FALSE(first.client.reused);
  EXPECT_EQ(server_hook.seen, std::vector<std::string>{"c1"});
  EXPECT_EQ(client_hook.seen, std::vector<std::string>{"p1"});
  EXPECT_EQ(producer_session_cache_size(), 1u);

  // The cache is the only store: a second producer's context that shares
  // it resumes the session as well, each after checking the certificate
  // the session holds as a full handshake does.
  CtxPtr other = server("p1", other_hook);
  use_producer_session_cache(other.get());
  for (SSL_CTX *ctx : {producer.get(), other.get()}) {
    auto again = handshake(consumer.get(), ctx, first.client.session.get());
    ASSERT_TRUE(again.client.ok);
    EXPECT_TRUE(again.client.reused);
    EXPECT_TRUE(again.server.reused);
  }
  EXPECT_EQ(server_hook.seen, (std::vector<std::string>{"c1", "c1"}));
  EXPECT_EQ(other_hook.seen, std::vector<std::string>{"c1"});
  EXPECT_EQ(producer_session_cache_size(), 1u);

  // An adapter-style client (flag 1) offers more suites; our server still
  // picks its one DHE suite.
  Recorder adapter_hook;
  CtxPtr adapter = client("c1", adapter_hook, 1);
  auto mixed = handshake(adapter.get(), producer.get());
  ASSERT_TRUE(mixed.client.ok);
  EXPECT_EQ(mixed.client.version, "TLSv1.2");
  EXPECT_EQ(mixed.client.cipher, UTIL_INTERPROXY_CIPHERS);
}

TEST_F(TlsHandshakes, CertificateChecksRefuse) {
  struct Case {
    const char *name;
    const char *server_cert, *client_cert;
    int server_hook, client_hook;
    bool server_has_hook;
    bool client_refuses;  // else the server refuses
    long verify_error;
  };
  const Case cases[] = {
      {"client revoked though the hook accepts", "p1", "c1-revoked", 0, 0, true,
       false, X509_V_ERR_CERT_REVOKED},
      {"server revoked", "p1-revoked", "c1", 0, 0, true, true,
       X509_V_ERR_CERT_REVOKED},
      {"server hook refuses", "p1", "c1", X509_V_ERR_INVALID_PURPOSE, 0, true,
       false, X509_V_ERR_INVALID_PURPOSE},
      {"client hook refuses", "p1", "c1", 0, X509_V_ERR_CERT_UNTRUSTED, true,
       true, X509_V_ERR_CERT_UNTRUSTED},
      {"server without hook", "p1", "c1", 0, 0, false, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT},
      {"directory gives no verdict", "p1-odd", "c1", 0, 0, true, true,
       UTIL_VERIFY_DIRECTORY_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder server_hook, client_hook;
    server_hook.verdict = c.server_hook;
    client_hook.verdict = c.client_hook;
    CtxPtr producer = server(c.server_cert, server_hook);
    if (!c.server_has_hook) SSL_CTX_set_app_data(producer.get(), nullptr);
    CtxPtr consumer = client(c.client_cert, client_hook);
    auto result = handshake(consumer.get(), producer.get());
    EXPECT_FALSE(result.client.ok);
    EXPECT_FALSE(result.server.ok);
    const kavo::test::Side &refusing =
        c.client_refuses ? result.client : result.server;
    EXPECT_EQ(refusing.verify_result, c.verify_error);
    ERR_clear_error();
  }
}

// A session must not outlive the directory's verdict: once it no longer
// lists the consumer's certificate, servgate's cache resumes nothing and
// the full handshake refuses it; a client checks a stored session of a
// revoked producer the same way before offering it.
TEST_F(TlsHandshakes, RevokedCertificatesAreNotResumed) {
  Recorder server_hook, client_hook;
  CtxPtr producer = cached_server("p1", server_hook);
  CtxPtr consumer = client("c1", client_hook);
  auto first = handshake(consumer.get(), producer.get());
  ASSERT_TRUE(first.server.ok);
  SslPtr probe(SSL_new(consumer.get()));
  EXPECT_EQ(UTIL_sessionPeerValid(probe.get(), first.client.session.get()), 1);

  revalidate({"p1"});
  auto again =
      handshake(consumer.get(), producer.get(), first.client.session.get());
  EXPECT_FALSE(again.server.reused);
  EXPECT_FALSE(again.server.ok);
  EXPECT_EQ(again.server.verify_result, X509_V_ERR_CERT_REVOKED);
  EXPECT_EQ(producer_session_cache_size(), 0u);

  revalidate({"c1"});
  EXPECT_EQ(UTIL_sessionPeerValid(probe.get(), first.client.session.get()), 0);
  ERR_clear_error();
}

// A consumer whose certificate the directory cannot vouch for (no
// verdict) is not refused with a TLS alert: the server finishes the
// handshake, records the failure as its verify result, gives no peer
// certificate to act on and keeps no session.
TEST_F(TlsHandshakes, ServerLeavesAPeerItCouldNotCheckUnverified) {
  Recorder server_hook, client_hook;
  CtxPtr producer = cached_server("p1", server_hook);
  CtxPtr consumer = client("c1-odd", client_hook);
  auto result = handshake(consumer.get(), producer.get());
  EXPECT_TRUE(result.client.ok);
  EXPECT_TRUE(result.server.ok);
  EXPECT_EQ(result.server.verify_result, UTIL_VERIFY_DIRECTORY_FAILED);
  EXPECT_TRUE(server_hook.seen.empty());
  EXPECT_EQ(producer_session_cache_size(), 0u);
  ERR_clear_error();
}

TEST_F(TlsHandshakes, PeerClosingWithoutCloseNotifyIsAnError) {
  Recorder server_hook, client_hook;
  CtxPtr producer = server("p1", server_hook);
  CtxPtr consumer = client("c1", client_hook);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread server_side([&] {
    SslPtr ssl(SSL_new(producer.get()));
    SSL_set_fd(ssl.get(), sv[1]);
    EXPECT_EQ(SSL_accept(ssl.get()), 1);
    // Gone without a word.
    shutdown(sv[1], SHUT_RDWR);
  });
  SslPtr ssl(SSL_new(consumer.get()));
  SSL_set_fd(ssl.get(), sv[0]);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  server_side.join();
  char byte;
  EXPECT_LE(SSL_read(ssl.get(), &byte, 1), 0);
  EXPECT_EQ(SSL_get_error(ssl.get(), 0), SSL_ERROR_SSL);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()),
            SSL_R_UNEXPECTED_EOF_WHILE_READING);
  close(sv[0]);
  close(sv[1]);
}

// One query and its answer over the production chain: deadline filter,
// TLS BIO of UTIL_createSSLBIO, non-blocking socket.
TEST_F(TlsHandshakes, ChiExchangeOverTlsBios) {
  Recorder server_hook, client_hook;
  CtxPtr producer = server("p1", server_hook);
  CtxPtr consumer = client("c1", client_hook);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto chain = [](SSL_CTX *ctx, int fd, int client) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    BIO *sock = BIO_new_socket(fd, BIO_CLOSE);
    BIO *tls = UTIL_createSSLBIO(ctx, sock, client);
    EXPECT_NE(tls, nullptr);
    BIO *filter = BIO_new(BIO_s_dlsocket());
    BIO_set_dlsocket_deadline(filter, 20);
    BIO_set_dlsocket_timeout(filter, 10);
    return CHI_init(BIO_push(filter, tls));
  };
  std::thread server_side([&] {
    CHI *chi = chain(producer.get(), sv[1], 0);
    unsigned code = 99;
    unsigned char *buf = nullptr;
    size_t len = 0;
    EXPECT_GT(CHI_read(chi, &code, &buf, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "query");
    OPENSSL_free(buf);
    X509 *peer = CHI_getPeerCert(chi);
    EXPECT_EQ(peer ? common_name(peer) : "", "c1");
    X509_free(peer);
    EXPECT_GT(CHI_read(chi, &code, &buf, &len), 0);  // end of the turn
    OPENSSL_free(buf);
    EXPECT_GT(CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, "answer", 6), 0);
    CHI_free(chi);
  });
  CHI *chi = chain(consumer.get(), sv[0], 1);
  EXPECT_GT(CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, "query", 5), 0);
  unsigned code = 99;
  unsigned char *buf = nullptr;
  size_t len = 0;
  EXPECT_GT(CHI_read(chi, &code, &buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "answer");
  OPENSSL_free(buf);
  server_side.join();
  CHI_free(chi);

  // The base BIO stays the caller's when no TLS BIO can be made.
  BIO *sock = BIO_new(BIO_s_mem());
  EXPECT_EQ(UTIL_createSSLBIO(nullptr, sock, 1), nullptr);
  EXPECT_TRUE(queued(UTIL_R_CANNOT_CREATE_SSL_BIO));
  BIO_free(sock);
}

// A caller may hold errors for a later fault or log line across any TLS
// call: OpenSSL reads the queue, but an operation of our TLS BIO that must
// wait for the peer asks for a retry instead of failing for good, on both
// sides and through the deadline filter, and the held entry stays first.
TEST_F(TlsHandshakes, TlsCallsThatMustWaitLeaveAHeldErrorQueued) {
  Recorder server_hook, client_hook;
  CtxPtr producer = server("p1", server_hook);
  CtxPtr consumer = client("c1", client_hook);
  int sv[2];
  ASSERT_TRUE(nonblocking_pair(sv));
  BIO *client_tls =
      UTIL_createSSLBIO(consumer.get(), BIO_new_socket(sv[0], BIO_CLOSE), 1);
  ASSERT_NE(client_tls, nullptr);
  kavo::BioPtr filter(BIO_push(BIO_new(BIO_s_dlsocket()), client_tls));
  BIO_set_dlsocket_timeout(filter.get(), 1);
  kavo::BioPtr server_tls(
      UTIL_createSSLBIO(producer.get(), BIO_new_socket(sv[1], BIO_CLOSE), 0));
  ASSERT_NE(server_tls, nullptr);

  auto hold = [] {
    ERR_clear_error();
    UTILerr(UTIL_F_DNS_CERTISVALID, UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA);
  };
  auto held_first = [] {
    return ERR_GET_REASON(ERR_peek_error()) ==
           UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA;
  };
  // Each side's handshake step waits for the other's flight.
  bool client_done = false, server_done = false;
  for (int step = 0; step < 10 && !(client_done && server_done); ++step) {
    for (auto [tls, done, what] :
         {std::tuple{client_tls, &client_done, "client handshake"},
          std::tuple{server_tls.get(), &server_done, "server handshake"}}) {
      if (*done) continue;
      hold();
      *done = BIO_do_handshake(tls) > 0;
      EXPECT_TRUE(*done || BIO_should_retry(tls)) << what << " step " << step;
      EXPECT_TRUE(held_first()) << what;
    }
  }
  ASSERT_TRUE(client_done && server_done);
  EXPECT_EQ(server_hook.seen, std::vector<std::string>{"c1"});

  char byte = 0;
  hold();
  EXPECT_LE(BIO_read(client_tls, &byte, 1), 0);
  EXPECT_TRUE(BIO_should_retry(client_tls)) << "read";
  EXPECT_TRUE(held_first()) << "read";

  // Through the filter the wait ends as a wait does, at its time-out.
  hold();
  EXPECT_EQ(BIO_read(filter.get(), &byte, 1), -1);
  EXPECT_TRUE(held_first()) << "filtered read";
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), UTIL_R_OPERATION_TIMEOUT);

  // A write that fills the socket waits for the peer to read.
  std::string block(64 * 1024, 'x');
  hold();
  int n = 0;
  for (int i = 0; i < 1000 && (n = BIO_write(client_tls, block.data(),
                                             int(block.size()))) > 0;
       ++i) {
  }
  EXPECT_LE(n, 0);
  EXPECT_TRUE(BIO_should_retry(client_tls)) << "write";
  EXPECT_TRUE(held_first()) << "write";
  ERR_clear_error();
}

// A BIO callback that lets the server BIO in its argument take one
// handshake step as soon as the first write on the BIO returns: the
// server's answer to a ClientHello is in before the client reads.
long answer_at_once(BIO *b, int oper, const char * /*data*/, size_t /*len*/,
                    int /*argi*/, long /*argl*/, int ret,
                    size_t * /*processed*/) {
  BIO *server = reinterpret_cast<BIO *>(BIO_get_callback_arg(b));
  if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0 && server) {
    BIO_set_callback_arg(b, nullptr);
    BIO_do_handshake(server);
  }
  return ret;
}

// askgate starts the handshake before its first write; when the producer
// answers quickly, the start itself meets a certificate that the directory
// gives no verdict on.  The first write that finds the handshake failed
// reports it just as if it had met it: behind what the caller holds, the
// look-up's errors naming the name asked, then OpenSSL's.
TEST_F(TlsHandshakes, HandshakeThatFailsInItsStartIsReportedByTheFirstUse) {
  Recorder server_hook, client_hook;
  CtxPtr producer = server("p1-odd", server_hook);
  CtxPtr consumer = client("c1", client_hook);
  int sv[2];
  ASSERT_TRUE(nonblocking_pair(sv));
  kavo::BioPtr server_tls(
      UTIL_createSSLBIO(producer.get(), BIO_new_socket(sv[1], BIO_CLOSE), 0));
  BIO *client_socket = BIO_new_socket(sv[0], BIO_CLOSE);
  kavo::BioPtr client_tls(UTIL_createSSLBIO(consumer.get(), client_socket, 1));
  ASSERT_TRUE(server_tls && client_tls);
  BIO_set_callback_ex(client_socket, answer_at_once);
  BIO_set_callback_arg(client_socket,
                       reinterpret_cast<char *>(server_tls.get()));

  UTILerr(UTIL_F_UTIL_CREATE_SSL_BIO, UTIL_R_CANNOT_CONNECT_BIOS);
  EXPECT_EQ(UTIL_startHandshake(client_tls.get()), 0);
  EXPECT_EQ(BIO_get_callback_arg(client_socket), nullptr) << "no answer";
  std::vector<kavo::err::Entry> held = kavo::err::snapshot();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(ERR_GET_REASON(held[0].code), UTIL_R_CANNOT_CONNECT_BIOS);

  EXPECT_LE(BIO_write(client_tls.get(), "query", 5), 0);
  std::vector<kavo::err::Entry> report = kavo::err::snapshot();
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(ERR_GET_REASON(report[0].code), UTIL_R_CANNOT_CONNECT_BIOS);
  EXPECT_EQ(ERR_GET_REASON(report[1].code),
            UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA);
  EXPECT_NE(report[1].data.find(sha1_hex(certs_["p1-odd"].get()) + ".certs"),
            std::string::npos)
      << report[1].data;
  EXPECT_EQ(ERR_GET_REASON(report[2].code), SSL_R_CERTIFICATE_VERIFY_FAILED);
  SSL *ssl = nullptr;
  BIO_get_ssl(client_tls.get(), &ssl);
  EXPECT_EQ(SSL_get_verify_result(ssl), UTIL_VERIFY_DIRECTORY_FAILED);

  // Reported once, as a failure met in the write would be.
  ERR_clear_error();
  EXPECT_LE(BIO_write(client_tls.get(), "query", 5), 0);
  for (const kavo::err::Entry &entry : kavo::err::snapshot())
    EXPECT_NE(ERR_GET_REASON(entry.code),
              UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA);
  ERR_clear_error();
}

// ---- openssl s_client and s_server as peers --------------------------------

class OpensslPeers : public TlsHandshakes {
 protected:
  // Runs openssl with args to its end; what it wrote.
  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), kOpenssl);
    return kavo::test::run_capture(args, 20, kavo::test::Stderr::kWithOutput)
        .out;
  }

  int listen_on(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(s, 4), 0);
    return s;
  }

  int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return s;
  }

  // s_server for one connection; returns its pid once it listens.
  pid_t s_server(int port, const char *cipher) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string cert = dir_.file("p1.pem"), key = dir_.file("key.pem"),
                ca = dir_.file("ca.pem");
    const char *argv[] = {kOpenssl,  "s_server",   "-accept", accept.c_str(),
                          "-cert",   cert.c_str(), "-key",    key.c_str(),
                          "-CAfile", ca.c_str(),   "-Verify", "1",
                          "-tls1_2", "-cipher",    cipher,    "-naccept",
                          "1",       nullptr};
    // s_server ends its connection when its standard input ends: it gets
    // a pipe that stays open until stop().
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    UTIL_CHILD_FDS fds = {in[0], p[1], 2};
    pid_t pid = UTIL_spawn(argv, nullptr, &fds);
    close(p[1]);
    close(in[0]);
    stdin_ = in[1];
    std::string seen;
    char buf[256];
    while (seen.find("ACCEPT") == std::string::npos &&
           UTIL_pollOne(p[0], POLLIN, -1, 10000, nullptr) == UTIL_POLL_READY) {
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, n);
    }
    close(p[0]);
    EXPECT_NE(seen.find("ACCEPT"), std::string::npos);
    return pid;
  }

  void stop(pid_t pid) {
    close(stdin_);
    kill(pid, SIGTERM);
    int status;
    UTIL_waitChild(pid, 10, &status);
  }

  int stdin_ = -1;
};

TEST_F(OpensslPeers, SClientHandshakesAndResumesWithOurServer) {
  init_producer_session_cache();
  producer_session_cache_flush();
  Recorder server_hook;
  CtxPtr producer = server("p1", server_hook);
  use_producer_session_cache(producer.get());
  int listener = listen_on(5555);
  std::vector<std::string> accepted;  // per connection, in order
  std::thread server_side([&] {
    for (int i = 0; i < 3; ++i) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      SslPtr ssl(SSL_new(producer.get()));
      SSL_set_fd(ssl.get(), fd);
      int rc = SSL_accept(ssl.get());
      accepted.push_back(rc != 1                         ? "refused"
                         : SSL_session_reused(ssl.get()) ? "resumed"
                                                         : "new");
      if (rc == 1) {
        char byte;
        while (SSL_read(ssl.get(), &byte, 1) > 0) {
        }
        SSL_shutdown(ssl.get());
      }
      ERR_clear_error();
      close(fd);
    }
  });
  std::string sess = dir_.file("session.pem");
  std::vector<std::string> base{"s_client", "-connect", "127.0.0.1:5555",
                                "-tls1_2",  "-CAfile",  dir_.file("ca.pem")};
  auto with_cert = base;
  for (std::string a : {"-cert", "c1.pem", "-key", "key.pem"})
    with_cert.push_back(a.find(".pem") != std::string::npos ? dir_.file(a) : a);

  auto first = with_cert;
  first.insert(first.end(), {"-sess_out", sess});
  std::string out = run(first);
  EXPECT_NE(out.find("New, TLSv1.2, Cipher is DHE-RSA-AES256-GCM-SHA384"),
            std::string::npos)
      << out;

  auto resumed = with_cert;
  resumed.insert(resumed.end(), {"-sess_in", sess});
  out = run(resumed);
  EXPECT_NE(out.find("Reused, TLSv1.2"), std::string::npos) << out;

  // No client certificate, no connection.
  out = run(base);
  EXPECT_NE(out.find("alert handshake failure"), std::string::npos) << out;
  server_side.join();
  close(listener);
  EXPECT_EQ(accepted, (std::vector<std::string>{"new", "resumed", "refused"}));
  EXPECT_EQ(server_hook.seen, (std::vector<std::string>{"c1", "c1"}));
}

TEST_F(OpensslPeers, OurClientsAgainstSServer) {
  struct Case {
    const char *name;
    const char *server_ciphers;
    int flag;
    bool ok;
  };
  const Case cases[] = {
      {"inter-proxy suite", UTIL_INTERPROXY_CIPHERS, 0, true},
      {"no ephemeral DH suite: inter-proxy client refuses",
       "ECDHE-RSA-AES128-GCM-SHA256", 0, false},
      {"no ephemeral DH suite: adapter client takes it",
       "ECDHE-RSA-AES128-GCM-SHA256", 1, true},
  };
  int port = 6000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = s_server(++port, c.server_ciphers);
    Recorder client_hook;
    CtxPtr consumer = client("c1", client_hook, c.flag);
    SslPtr ssl(SSL_new(consumer.get()));
    int fd = connect_to(port);
    SSL_set_fd(ssl.get(), fd);
    EXPECT_EQ(SSL_connect(ssl.get()) == 1, c.ok)
        << SSL_get_verify_result(ssl.get()) << " "
        << ERR_error_string(ERR_peek_error(), nullptr);
    if (c.ok) {
      EXPECT_EQ(client_hook.seen, std::vector<std::string>{"p1"});
      SSL_shutdown(ssl.get());
    }
    close(fd);
    stop(pid);
    ERR_clear_error();
  }
}

}  // namespace
