/*
 * Drives CHI connections over socketpairs and checks the return values, the bytes on the wire and
 * the reasons left on the error queue. ChiPair runs a CHI client against a CHI server, ChiRaw
 * plays the peer with hand-built bytes, and ChiPythonPeer talks to a script in another process;
 * make_chi builds the CHI ends for them. The wire consists of 4-byte big-endian words and data: a
 * version word each way, then messages made of a code word, chunks led by their length, and a zero
 * word as the end. The client's turn comes first, and the agreed version decides which codes are
 * legal and which of them end a turn. Reading or writing out of turn is refused, so the order of
 * calls in a test matters.
 */
#include "proxylib/transport/chi-proto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::pattern;
using kavo::test::sha256_hex;

// ---- error queue -----------------------------------------------------------

bool queued(int reason) {
  // Reason numbers are unique within one library only, so the library has to match as well.
  int lib = ERRLIB_number(&UTIL_error_library);
  // The whole queue is searched because one failure can stack several reasons, such as the
  // filter's below CHI's. Entries stay queued, so a test can ask for two reasons in a row, but it
  // must clear the queue when an older entry could satisfy a later check.
  for (const auto &e : kavo::err::snapshot())
    if (int(ERR_GET_LIB(e.code)) == lib && ERR_GET_REASON(e.code) == reason)
      return true;
  return false;
}

// ---- byte helpers ----------------------------------------------------------

std::string word(uint32_t v) {
  // The most significant byte goes first: 40000 is 0x9c40 and becomes 00 00 9c 40. The braces list
  // four separate chars, so zero bytes are kept and the length is 4 for any value.
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Takes over the buffer that a read call handed out and frees it. The caller's pointer is stale
// afterwards and must be set by another read before it is used again.
std::string take(unsigned char *buf, size_t len) {
  std::string s(reinterpret_cast<char *>(buf), len);
  OPENSSL_free(buf);
  return s;
}

void write_raw(int fd, const std::string &bytes) {
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(UTIL_writeAll(fd, bytes.data(), bytes.size()));
}

// The descriptor may deliver the bytes in several pieces, so the loop gathers them until n are
// there. End of stream or an error gives a shorter string, which then fails the caller's
// comparison. On a blocking descriptor a peer that stays silent keeps this waiting.
std::string read_raw(int fd, size_t n) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, s.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  s.resize(got);
  return s;
}

// ---- a throwaway TLS context pair ------------------------------------------

using SslCtxPtr = kavo::SslCtxPtr;

// One self-signed RSA-2048/SHA-256 certificate (on the cached test key)
// serves both sides; the tests check framing over TLS, not the certificate
// checks.
struct TestPki {
  // Both raw pointers are owned here and freed by the destructor; the contexts hold references of
  // their own.
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  SslCtxPtr server, client;

  TestPki() {
    key = kavo::test::pki::test_key("org").release();
    cert = X509_new();
    // The field counts versions from zero, so 2 stands for X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    // This name belongs to the certificate, so the entry added below changes the certificate
    // itself, and there is nothing to free.
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("chi"),
                               -1, -1, 0);
    // Using the subject as issuer, together with signing by the certificate's own key, makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // The signature covers the fields set above, so signing has to come after them. The contexts
    // are made last because make_ctx loads the finished certificate and key.
    X509_sign(cert, key, EVP_sha256());
    server.reset(make_ctx(TLS_server_method()));
    client.reset(make_ctx(TLS_client_method()));
  }
  ~TestPki() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  SSL_CTX *make_ctx(const SSL_METHOD *method) {
    SSL_CTX *ctx = SSL_CTX_new(method);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // This call governs suites up to TLS 1.2, which is why both version bounds are pinned there.
    // The suite uses ephemeral Diffie-Hellman, so the server needs parameters, and the automatic
    // setting on the next line provides them.
    SSL_CTX_set_cipher_list(ctx, "DHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // Every certificate passes, as one the system's check accepted: the
    // verify result is X509_V_OK.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
    // This callback replaces OpenSSL's own chain check. Requesting the peer's certificate above
    // still matters: without it a server would not ask for one, and PeerCertificate would find
    // none on that side.
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX *, void *) { return 1; }, nullptr);
    return ctx;
  }
};

// Built on first use and kept until the process ends, so the contexts remain there for whichever
// test needs them next.
TestPki &pki() {
  static TestPki *p = new TestPki;
  return *p;
}

// ---- connections -----------------------------------------------------------

enum class Transport { kSocket, kTls };

const char *name_of(Transport t) {
  return t == Transport::kTls ? "Tls" : "Socket";
}

void PrintTo(Transport t, std::ostream *os) { *os << name_of(t); }

// The production chain: deadline filter, TLS when asked, socket.
CHI *make_chi(int fd, Transport transport, bool server) {
  // The deadline filter refuses a blocking socket with UTIL_R_SOCKET_WOULD_BLOCK, so the mode has
  // to change before the first read or write.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  BIO *chain = BIO_new_socket(fd, BIO_CLOSE);
  if (transport == Transport::kTls) {
    SSL *ssl = SSL_new(server ? pki().server.get() : pki().client.get());
    // The same BIO serves for reading and writing, and the SSL takes it over. With BIO_CLOSE on
    // each layer, freeing the TLS BIO frees the SSL, and with it the socket.
    SSL_set_bio(ssl, chain, chain);
    // This sets only the side to play. The handshake itself runs inside the first read or write,
    // so both ends must be active at that time.
    if (server)
      SSL_set_accept_state(ssl);
    else
      SSL_set_connect_state(ssl);
    chain = BIO_new(BIO_f_ssl());
    BIO_set_ssl(chain, ssl, BIO_CLOSE);
  }
  BIO *filter = BIO_new(BIO_s_dlsocket());
  // The deadline bounds the connection as a whole and the time-out a single operation, so a test
  // whose peer gets stuck fails within seconds instead of hanging. Tests that wait for a limit set
  // a shorter one through CHI_peekBio.
  BIO_set_dlsocket_deadline(filter, 20);
  BIO_set_dlsocket_timeout(filter, 10);
  // BIO_push returns its first argument, so CHI gets the filter as the head of the chain, and its
  // traffic passes through the limits.
  return CHI_init(BIO_push(filter, chain));
}

using kavo::ChiPtr;

std::pair<int, int> socket_pair() {
  // The preset -1 values are what callers get if socketpair fails, since the EXPECT does not stop
  // the test.
  int sv[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

class ChiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in every program of the system: a closed peer is an error, not a
    // signal.
    signal(SIGPIPE, SIG_IGN);
    ERR_clear_error();
    ERR_load_UTIL_strings();
  }
  void TearDown() override { ERR_clear_error(); }
};

// Both roles over a real chain of each transport, the server in a thread.
class ChiPair : public ChiTest,
                public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    ChiTest::SetUp();
    auto [a, b] = socket_pair();
    client_.reset(make_chi(a, GetParam(), false));
    server_.reset(make_chi(b, GetParam(), true));
  }
  // Runs the server's part beside the client's part.
  void exchange(const std::function<void(CHI *)> &server_part,
                const std::function<void(CHI *)> &client_part) {
    // The two parts have to run at the same time, because each waits for the other in the
    // negotiation, the handshake and the answers.
    std::thread t([&] {
      server_part(server_.get());
      // OpenSSL keeps an error queue per thread, so TearDown on the main thread would not reach
      // the entries left in this one.
      ERR_clear_error();
    });
    client_part(client_.get());
    // Joining before the return keeps the callbacks, and the test's locals that they refer to,
    // alive while the server's part runs.
    t.join();
  }
  ChiPtr client_, server_;
};

TEST_P(ChiPair, QueryAndAnswerWithHeaders) {
  // The 100000 bytes of the query travel as chunks of 40000, 40000 and 20000, hence three length
  // words. The server's first read therefore counts 4 + 4 + 100000 + 12 + 4 = 100024 bytes.
  const std::string query = pattern(100000), answer = pattern(70001);
  exchange(
      [&](CHI *s) {
        unsigned code = 99;
        unsigned char *buf = nullptr;
        size_t len = 0;
        // The negotiation's 4 offer bytes count in the first read.
        EXPECT_EQ(CHI_read(s, &code, &buf, &len), 4 + 4 + 100000 + 3 * 4 + 4);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(take(buf, len), query);
        EXPECT_EQ(CHI_read(s, &code, &buf, &len), 4 + 4 + 3 + 4);
        EXPECT_EQ(code, 10u);
        EXPECT_EQ(take(buf, len), "a:b");
        EXPECT_EQ(CHI_getProtocolVersion(s), 3);
        EXPECT_GT(CHI_write(s, 0, answer.data(), long(answer.size())), 0);
        EXPECT_GT(CHI_write(s, 10, "c:d", 3), 0);
        // At version 3, code 10 ends the turn, so even an otherwise legal code is refused now.
        EXPECT_EQ(CHI_writeCode(s, 1), -1);
        EXPECT_TRUE(queued(UTIL_R_CHI_WRITE_IS_DONE));
      },
      [&](CHI *c) {
        // Asking for the version already runs the negotiation, so the code word written next
        // counts 4 by itself. A test that writes without asking first finds the 4 offer bytes
        // included in that first result.
        EXPECT_EQ(CHI_getProtocolVersion(c), 3);
        EXPECT_EQ(CHI_writeCode(c, 0), 4);
        EXPECT_EQ(CHI_writeChunk(c, query.data(), long(query.size())),
                  100000 + 3 * 4);
        EXPECT_EQ(CHI_writeFinish(c), 4);
        EXPECT_EQ(CHI_write(c, 10, "a:b", 3), 4 + 4 + 3 + 4);
        unsigned code = 99;
        unsigned char *buf = nullptr;
        size_t len = 0;
        EXPECT_GT(CHI_read(c, &code, &buf, &len), 0);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(take(buf, len), answer);
        EXPECT_GT(CHI_read(c, &code, &buf, &len), 0);
        EXPECT_EQ(code, 10u);
        EXPECT_EQ(take(buf, len), "c:d");
        // The server's turn ended with code 10. The first attempt to read past it reports that
        // reading is done, and the next one finds the whole connection done.
        EXPECT_EQ(CHI_readCode(c, &code), -1);
        EXPECT_TRUE(queued(UTIL_R_CHI_READ_IS_DONE));
        EXPECT_EQ(CHI_readCode(c, &code), -1);
        EXPECT_TRUE(queued(UTIL_R_CHI_IS_DONE));
      });
}

TEST_P(ChiPair, ClientThatReadsAfterStreamingSendsEmptyCodeOne) {
  const std::string part = pattern(5000);
  exchange(
      [&](CHI *s) {
        unsigned code = 99;
        unsigned char *buf = nullptr, *chunk = nullptr;
        size_t len = 0, chunk_len = 0;
        ASSERT_GT(CHI_readCode(s, &code), 0);
        EXPECT_EQ(code, 6u);
        std::string got;
        long n;
        // The result is the chunk's length plus its 4-byte length word, so a chunk with data gives
        // at least 5. The end word gives exactly 4 and a failure gives -1, and both stop the loop.
        while ((n = CHI_readOneChunk(s, &chunk, &chunk_len)) > 4)
          got += take(chunk, chunk_len);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(chunk, nullptr);
        EXPECT_EQ(got, part);
        ASSERT_GT(CHI_read(s, &code, &buf, &len), 0);
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(len, 0u);
        // Even an empty body comes back as a buffer of its own, terminated by a NUL, and has to be
        // freed.
        EXPECT_STREQ(reinterpret_cast<char *>(buf), "");
        OPENSSL_free(buf);
        EXPECT_GT(CHI_write(s, 2, "err", 3), 0);
      },
      [&](CHI *c) {
        ASSERT_GT(CHI_writeCode(c, 6), 0);
        ASSERT_GT(CHI_writeChunk(c, part.data(), long(part.size())), 0);
        // No finish, no closing message: reading ends the turn.
        unsigned code = 99;
        unsigned char *buf = nullptr;
        size_t len = 0;
        // This read first closes the open message with its zero word, then sends an empty code 1
        // to end the client's turn, and only then waits for the answer.
        ASSERT_GT(CHI_read(c, &code, &buf, &len), 0);
        EXPECT_EQ(code, 2u);
        EXPECT_EQ(take(buf, len), "err");
      });
}

// Runs fn on a thread with a stack of `size` bytes, as a server's request
// threads may have.
void on_small_stack(size_t size, const std::function<void()> &fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create wants.
  // The callable travels through the void pointer by address, which is valid because the thread is
  // joined before this function returns.
  auto run = [](void *f) -> void * {
    (*static_cast<const std::function<void()> *>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run,
                           const_cast<std::function<void()> *>(&fn)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_P(ChiPair, ServerDrainsTheClientTurnBeforeAnswering) {
  // Far more than the socket buffers hold: without the drain both sides
  // would block writing.
  const std::string part = pattern(4 << 20);
  exchange(
      [&](CHI *s) {
        unsigned code = 99;
        ASSERT_GT(CHI_readCode(s, &code), 0);
        EXPECT_EQ(code, 6u);
        // The drain needs no room of its own on the stack.
        on_small_stack(64 * 1024, [&] {
          // The result counts the drained bytes along with the written ones, which is why it
          // exceeds the 4 MiB of the client's body although the answer carries just 4 bytes.
          EXPECT_GT(CHI_write(s, 1, "busy", 4), long(part.size()));
        });
      },
      [&](CHI *c) {
        ASSERT_GT(CHI_writeCode(c, 6), 0);
        ASSERT_GT(CHI_writeChunk(c, part.data(), long(part.size())), 0);
        ASSERT_GT(CHI_writeFinish(c), 0);
        // Code 7 does not end the turn, so the server's drain goes on through this message too. It
        // finishes when the client's read below sends the closing empty code 1.
        ASSERT_GT(CHI_write(c, 7, part.data(), 1000), 0);
        unsigned code = 99;
        unsigned char *buf = nullptr;
        size_t len = 0;
        ASSERT_GT(CHI_read(c, &code, &buf, &len), 0);
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(take(buf, len), "busy");
      });
}

TEST_P(ChiPair, CapOnWholeReadsButNotOnStreamedParts) {
  const std::string body = pattern(3000);
  exchange(
      [&](CHI *s) {
        // The cap lies below the 3000-byte body, which fits in one chunk. The same body can thus
        // be streamed without trouble and then refused when it is read whole.
        CHI_setMaxMessageSize(s, 2000);
        unsigned code = 99;
        unsigned char *buf = nullptr;
        size_t len = 0;
        // Streamed chunk by chunk: no cap.
        ASSERT_GT(CHI_readCode(s, &code), 0);
        EXPECT_EQ(code, 6u);
        std::string streamed;
        while (CHI_readOneChunk(s, &buf, &len) > 4) streamed += take(buf, len);
        EXPECT_EQ(streamed, body);
        // Read whole, code 6 is capped like every other code.
        EXPECT_EQ(CHI_read(s, &code, &buf, &len), -1);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(queued(UTIL_R_CHI_MAX_MESSAGE_SIZE_EXCEEDED));
        // Exceeding the cap ends the connection, because the rest of the refused message is still
        // unread and no later word could be told from body data.
        EXPECT_EQ(CHI_readCode(s, &code), -1);
        EXPECT_TRUE(queued(UTIL_R_CHI_IS_DONE));
      },
      [&](CHI *c) {
        ASSERT_GT(CHI_write(c, 6, body.data(), long(body.size())), 0);
        // The reader stops after the first chunk that passes the cap, so
        // this write can still end; what follows may not.
        ASSERT_GT(CHI_write(c, 6, body.data(), long(body.size())), 0);
      });
}

TEST_P(ChiPair, PeerCertificate) {
  exchange(
      [&](CHI *s) {
        unsigned code = 99;
        unsigned char *buf = nullptr;
        size_t len = 0;
        // Reading a message first makes sure that the TLS handshake is over and the peer's
        // certificate is known.
        ASSERT_GT(CHI_read(s, &code, &buf, &len), 0);
        OPENSSL_free(buf);
        X509 *peer = CHI_getPeerCert(s);
        if (GetParam() == Transport::kTls) {
          ASSERT_NE(peer, nullptr);
          EXPECT_EQ(X509_cmp(peer, pki().cert), 0);
          EXPECT_NE(CHI_peekSSLSession(s), nullptr);
        } else {
          EXPECT_EQ(peer, nullptr);
          EXPECT_TRUE(queued(UTIL_R_NO_SSL_BIO_FOUND));
        }
        // The certificate is the caller's to free. On the plain socket it is null, which X509_free
        // accepts.
        X509_free(peer);
        EXPECT_GT(CHI_write(s, 1, "", 0), 0);
      },
      [&](CHI *c) {
        ASSERT_GT(CHI_write(c, 4, "file", 4), 0);
        unsigned code = 99;
        unsigned char *buf = nullptr;
        size_t len = 0;
        ASSERT_GT(CHI_read(c, &code, &buf, &len), 0);
        OPENSSL_free(buf);
        X509 *peer = CHI_getPeerCert(c);
        EXPECT_EQ(peer != nullptr, GetParam() == Transport::kTls);
        X509_free(peer);
        unsigned char ip[4];
        // The chain was built from an existing descriptor, so it holds no connect BIO from which
        // an address could be taken.
        EXPECT_EQ(CHI_getPeerIP(c, ip), 0);
        EXPECT_TRUE(queued(UTIL_R_NO_CONNECT_BIO_FOUND));
      });
}

TEST_P(ChiPair, CanReadSeesDataBufferedOrOnTheSocket) {
  std::atomic<bool> answered{false};
  exchange(
      [&](CHI *s) {
        unsigned code;
        unsigned char *buf = nullptr;
        size_t len = 0;
        // This takes the empty code 6 message. The write below then drains codes 0 and 10 before
        // it sends the answer.
        ASSERT_GT(CHI_read(s, &code, &buf, &len), 0);
        OPENSSL_free(buf);
        ASSERT_GT(CHI_write(s, 1, "x", 1), 0);
        // The flag is raised after the write has returned, so the answer is already on its way
        // into the socket when the client looks for it.
        answered = true;
      },
      [&](CHI *c) {
        ASSERT_GT(CHI_writeCode(c, 6), 0);
        // Negotiation has used up the server's version word by now, and the server still waits for
        // the rest of the turn, so there is nothing to read.
        EXPECT_EQ(CHI_canRead(c), 0);
        ASSERT_GT(CHI_writeFinish(c), 0);
        ASSERT_GT(CHI_write(c, 0, "q", 1), 0);
        ASSERT_GT(CHI_write(c, 10, "h", 1), 0);
        while (!answered) std::this_thread::yield();
        EXPECT_EQ(CHI_canRead(c), 1);
      });
}

INSTANTIATE_TEST_SUITE_P(Transports, ChiPair,
                         ::testing::Values(Transport::kSocket, Transport::kTls),
                         [](const auto &info) { return name_of(info.param); });

// ---- one side against raw bytes -------------------------------------------

// One CHI end over a socketpair; the test writes and reads the other end's
// bytes itself.
class ChiRaw : public ChiTest {
 protected:
  void SetUp() override {
    ChiTest::SetUp();
    auto [a, b] = socket_pair();
    chi_.reset(make_chi(a, Transport::kSocket, false));
    peer_ = b;
  }
  void TearDown() override {
    // One test closes the peer itself and leaves -1 here; closing that merely returns an error.
    close(peer_);
    ChiTest::TearDown();
  }
  // The server side of CHI after reading the raw client's offer.
  void offer(uint32_t version) { write_raw(peer_, word(version)); }
  ChiPtr chi_;
  int peer_ = -1;
};

struct NegotiationCase {
  // One row holds the version the server answers, the code the client tries, whether that is
  // legal, whether it ends the turn, and the reason expected for a refusal (0 when legal). For
  // example {1, 7, true, false, 0} means that at version 1 code 7 is sent and another message may
  // follow.
  uint32_t answer;
  unsigned code;
  bool allowed;
  bool ends_turn;
  int refusal;
};

void PrintTo(const NegotiationCase &c, std::ostream *os) {
  *os << "version" << c.answer << "_code" << c.code;
}

class ChiNegotiation : public ChiRaw,
                       public ::testing::WithParamInterface<NegotiationCase> {};

// An older server answers a lower version; the client then holds itself to
// that version's codes and turn rules.
TEST_P(ChiNegotiation, ClientFollowsTheAnsweredVersion) {
  const NegotiationCase &c = GetParam();
  write_raw(peer_, word(c.answer));
  EXPECT_EQ(CHI_getProtocolVersion(chi_.get()), int(c.answer));
  // The client offers 3 whatever the answer is going to be.
  EXPECT_EQ(read_raw(peer_, 4), word(3));
  long n = CHI_write(chi_.get(), c.code, "x", 1);
  if (!c.allowed) {
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(queued(c.refusal));
    return;
  }
  ASSERT_EQ(n, 4 + 4 + 1 + 4);
  EXPECT_EQ(read_raw(peer_, 13), word(c.code) + word(1) + "x" + word(0));
  ERR_clear_error();
  // Code 1 is legal in each version tested, so its result shows just whether the previous code
  // ended the turn.
  n = CHI_writeCode(chi_.get(), 1);
  if (c.ends_turn) {
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(queued(UTIL_R_CHI_WRITE_IS_DONE));
  } else {
    EXPECT_EQ(n, 4);
  }
}

// The rows sit on both sides of each version's highest code: 5, 7, 9 and 10 for versions 0 to 3.
// Code 3 shows the change of turn rules, as it ends the turn at version 2 but not at version 3.
INSTANTIATE_TEST_SUITE_P(
    Table, ChiNegotiation,
    ::testing::Values(
        NegotiationCase{0, 0, true, true, 0},
        NegotiationCase{0, 5, true, true, 0},
        NegotiationCase{0, 6, false, false,
                        UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_0},
        NegotiationCase{1, 7, true, false, 0},
        NegotiationCase{1, 8, false, false,
                        UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_1},
        NegotiationCase{2, 3, true, true, 0},
        NegotiationCase{2, 9, true, true, 0},
        NegotiationCase{2, 10, false, false,
                        UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_2},
        NegotiationCase{3, 0, true, false, 0},
        NegotiationCase{3, 3, true, false, 0},
        NegotiationCase{3, 10, true, true, 0},
        NegotiationCase{3, 11, false, false,
                        UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_3}));

TEST_F(ChiRaw, AnswerAboveThreeIsRefused) {
  write_raw(peer_, word(4));
  EXPECT_EQ(CHI_getProtocolVersion(chi_.get()), -1);
  // The refusal leaves two reasons, the precise one and the general failure to initialize, and
  // callers may look for either.
  EXPECT_TRUE(queued(UTIL_R_UNSUPPORTED_CHI_PROTOCOL_VERSION));
  EXPECT_TRUE(queued(UTIL_R_CANNOT_INITIALIZE_CHI_PROTOCOL));
}

TEST_F(ChiRaw, ServerAnswersTheLowerOfOfferAndThree) {
  for (uint32_t offered : {0u, 1u, 2u, 3u, 7u}) {
    auto [a, b] = socket_pair();
    ChiPtr server(make_chi(a, Transport::kSocket, true));
    write_raw(b, word(offered) + word(1) + word(0));
    unsigned code = 99;
    // The result is 4 bytes of offer plus 4 of code word. An offer of 7 is not an error: the
    // server answers 3, the lower of the two, and goes on.
    EXPECT_EQ(CHI_readCode(server.get(), &code), 8);
    EXPECT_EQ(read_raw(b, 4), word(std::min(offered, 3u)));
    EXPECT_EQ(CHI_getProtocolVersion(server.get()), int(std::min(offered, 3u)));
    close(b);
  }
  auto [a, b] = socket_pair();
  ChiPtr server(make_chi(a, Transport::kSocket, true));
  // Taken as a signed 32-bit number this offer is negative. It is refused, not lowered to 3 as the
  // offer of 7 was.
  write_raw(b, word(0x80000000u));
  unsigned code;
  EXPECT_EQ(CHI_readCode(server.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_UNSUPPORTED_CHI_PROTOCOL_VERSION));
  close(b);
}

// A server that gives up the client's turn (a streamed request it refuses,
// or one it cut off) answers at once, even after a read of that turn
// failed, and reads nothing more of it.
TEST_F(ChiRaw, ServerThatEndsThePeerTurnAnswersAtOnce) {
  auto [a, b] = socket_pair();
  ChiPtr server(make_chi(a, Transport::kSocket, true));
  // One second replaces the 10 of make_chi, so that the incomplete chunk below fails soon.
  BIO_set_dlsocket_timeout(CHI_peekBio(server.get()), 1);
  EXPECT_EQ(CHI_endPeerTurn(server.get()), 0);  // not negotiated yet
  // A whole code 6, then code 7 whose chunk never comes whole.
  write_raw(b, word(3) + word(6) + word(3) + "abc" + word(0) + word(7) +
                   word(10) + "abc");
  unsigned code = 99;
  unsigned char *buf = nullptr;
  size_t len = 0;
  ASSERT_GT(CHI_read(server.get(), &code, &buf, &len), 0);
  EXPECT_EQ(take(buf, len), "abc");
  ASSERT_GT(CHI_readCode(server.get(), &code), 0);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(CHI_readOneChunk(server.get(), &buf, &len), -1);
  EXPECT_TRUE(queued(UTIL_R_OPERATION_TIMEOUT));
  EXPECT_EQ(CHI_write(server.get(), 2, "busy", 4), -1);  // "chi is done"
  ERR_clear_error();
  // Giving up the turn also lifts the state left by the failed read, so the write refused a moment
  // ago now succeeds.
  EXPECT_EQ(CHI_endPeerTurn(server.get()), 1);
  EXPECT_GT(CHI_write(server.get(), 2, "busy", 4), 0);
  // The version answer is followed directly by the one message, so the refused write above put
  // nothing on the wire.
  std::string expect = word(3) + word(2) + word(4) + "busy" + word(0);
  EXPECT_EQ(read_raw(b, expect.size()), expect);
  EXPECT_EQ(CHI_readCode(server.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_CHI_READ_IS_DONE));
  ERR_clear_error();
  // A client has no turn of the peer's to give up.
  EXPECT_EQ(CHI_endPeerTurn(chi_.get()), 0);
  close(b);
}

// A client whose server answered in the middle of its streamed turn (a
// refusal) gives the turn up: it writes nothing more, not even the end of
// its open message or of its turn, and reads the answer.
TEST_F(ChiRaw, ClientThatYieldsItsTurnReadsTheAnswerWritingNothing) {
  EXPECT_EQ(CHI_yieldTurn(chi_.get()), 0);  // not negotiated yet
  offer(3);
  ASSERT_GT(CHI_writeCode(chi_.get(), 6), 0);
  ASSERT_GT(CHI_writeChunk(chi_.get(), "abc", 3), 0);
  std::string sent = word(3) + word(6) + word(3) + "abc";
  // The bytes sent so far stop after the chunk, with no zero word, so the message is still open
  // when the client yields.
  EXPECT_EQ(read_raw(peer_, sent.size()), sent);
  write_raw(peer_, word(2) + word(4) + "busy" + word(0));
  EXPECT_EQ(CHI_yieldTurn(chi_.get()), 1);
  unsigned code = 99;
  unsigned char *buf = nullptr;
  size_t len = 0;
  ASSERT_GT(CHI_read(chi_.get(), &code, &buf, &len), 0);
  EXPECT_EQ(code, 2u);
  EXPECT_EQ(take(buf, len), "busy");
  // Anything the client had added, such as a zero word or an empty code 1, would make the peer's
  // end readable within these 100 ms.
  pollfd p = {peer_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "the client wrote after yielding";
  EXPECT_EQ(CHI_writeCode(chi_.get(), 7), -1);
  EXPECT_TRUE(queued(UTIL_R_CHI_WRITE_IS_DONE));
  ERR_clear_error();
  EXPECT_EQ(CHI_yieldTurn(chi_.get()), 0);  // the answer is being read
}

TEST_F(ChiRaw, ReaderRefusesCodesAboveTheVersion) {
  offer(1);  // the raw server's answer
  ASSERT_EQ(CHI_getProtocolVersion(chi_.get()), 1);
  // An empty code 1 ends the client's turn at once. Many tests below begin this way, so that the
  // following read finds the turn over and has nothing of its own to send.
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  write_raw(peer_, word(8));
  unsigned code;
  EXPECT_EQ(CHI_readCode(chi_.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_1));
}

TEST_F(ChiRaw, BodyOf100000BytesIsCutAt40000) {
  offer(3);
  const std::string body = pattern(100000);
  // The sum is the offer, the code word, the body, and four more words: three chunk lengths and
  // the end.
  ASSERT_EQ(CHI_write(chi_.get(), 1, body.data(), long(body.size())),
            4 + 4 + 100000 + 4 * 4);
  std::string expect = word(3) + word(1) + word(40000) + body.substr(0, 40000) +
                       word(40000) + body.substr(40000, 40000) + word(20000) +
                       body.substr(80000) + word(0);
  EXPECT_EQ(read_raw(peer_, expect.size()), expect);
}

// Several writes' worth of frames leave together, but the cut stays that
// of the write limit, call by call.
TEST_F(ChiRaw, StreamedWritesKeepTheCut) {
  offer(3);
  const std::string body = pattern(240000);
  // The sizes add up to 240000. The middle call gives five chunks of 40000 and one of a single
  // byte, while the last one starts a new chunk instead of filling that one up.
  const size_t calls[] = {1, 200001, 39998};
  std::string expect = word(3) + word(6);
  size_t offset = 0;
  for (size_t size : calls) {
    for (size_t done = 0; done < size; done += 40000) {
      size_t n = std::min<size_t>(40000, size - done);
      expect += word(uint32_t(n)) + body.substr(offset + done, n);
    }
    offset += size;
  }
  expect += word(0);
  std::string got;
  // The peer reads in its own thread because the body may be more than the socket buffers hold, in
  // which case the writer would wait for room.
  std::thread peer([&] { got = read_raw(peer_, expect.size()); });
  ASSERT_GT(CHI_writeCode(chi_.get(), 6), 0);
  offset = 0;
  for (size_t size : calls) {
    // One length word is due per started 40000 bytes. For 200001 bytes that is (200001 + 39999) /
    // 40000 = 6 words, so the call returns 200025; for one byte it returns 5.
    EXPECT_EQ(CHI_writeChunk(chi_.get(), body.data() + offset, long(size)),
              long(size + 4 * ((size + 39999) / 40000)));
    offset += size;
  }
  EXPECT_EQ(CHI_writeFinish(chi_.get()), 4);
  peer.join();
  EXPECT_EQ(got, expect);
}

// The reader gathers what has arrived beyond the bytes it needs; chunks of
// every size come out whole, whether the peer's bytes arrive at once or in
// small pieces, and what is gathered ahead counts as readable.
class ChiReadAhead : public ChiRaw,
                     public ::testing::WithParamInterface<size_t> {};

TEST_P(ChiReadAhead, ChunksComeOutWholeAndTheRestStaysReadable) {
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  const size_t sizes[] = {1, 3, 65535, 2, 40000, 17000, 16384, 1};
  std::string wire = word(6);
  std::vector<std::string> chunks;
  for (size_t size : sizes) {
    // Chunk k starts k bytes into the pattern, so neighbouring chunks differ and a chunk returned
    // out of place or shifted would fail the comparison.
    chunks.push_back(pattern(size + chunks.size()).substr(chunks.size()));
    wire += word(uint32_t(size)) + chunks.back();
  }
  wire += word(0) + word(1) + word(2) + "ok" + word(0);
  const size_t piece = GetParam();
  // The pieces ignore chunk borders: with 7 bytes, length words are split between writes, while
  // the largest size exceeds the 138980 bytes of the wire and sends them in one go.
  std::thread peer([&] {
    for (size_t i = 0; i < wire.size(); i += piece)
      write_raw(peer_, wire.substr(i, piece));
  });
  unsigned code = 99;
  ASSERT_GT(CHI_readCode(chi_.get(), &code), 0);
  EXPECT_EQ(code, 6u);
  for (const std::string &chunk : chunks) {
    unsigned char *buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(CHI_readOneChunk(chi_.get(), &buf, &len), long(chunk.size() + 4));
    EXPECT_EQ(take(buf, len), chunk);
  }
  unsigned char *buf = nullptr;
  size_t len = 0;
  // The zero word closes the code 6 message and is a step of its own, which CHI_read below depends
  // on to start at the next code word.
  EXPECT_EQ(CHI_readOneChunk(chi_.get(), &buf, &len), 4);
  peer.join();
  if (piece >= wire.size()) {
    // The last message came with the rest: it waits in the reader, not on
    // the socket.
    EXPECT_EQ(CHI_canRead(chi_.get()), 1);
  }
  ASSERT_EQ(CHI_read(chi_.get(), &code, &buf, &len), 4 + 4 + 2 + 4);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(take(buf, len), "ok");
}

INSTANTIATE_TEST_SUITE_P(Pieces, ChiReadAhead,
                         ::testing::Values(size_t(7), size_t(4099),
                                           size_t(1) << 20));

TEST_F(ChiRaw, ZeroLengthChunkOutsideFinishWritesNothing) {
  offer(3);
  ASSERT_GT(CHI_writeCode(chi_.get(), 6), 0);
  // On the wire a zero length means the end of the message, so an empty chunk must not be sent as
  // one. The call returns 0 and the message stays open.
  EXPECT_EQ(CHI_writeChunk(chi_.get(), nullptr, 0), 0);
  EXPECT_EQ(CHI_writeChunk(chi_.get(), "x", -1), -1);
  EXPECT_TRUE(queued(UTIL_R_INVALID_ARGUMENT));
  // A bad argument does not break the connection.
  EXPECT_EQ(CHI_writeFinish(chi_.get()), 4);
  // Exactly these 12 bytes arrive: neither the empty chunk nor the refused negative length left a
  // trace.
  EXPECT_EQ(read_raw(peer_, 12), word(3) + word(6) + word(0));
}

// A peer gone in the middle of a streamed body ends the connection with
// the filter's reason under the writer's.
TEST_F(ChiRaw, BodyWriteToAGonePeerBreaksTheConnection) {
  offer(3);
  ASSERT_GT(CHI_writeCode(chi_.get(), 6), 0);
  close(peer_);
  // With -1 in place, TearDown cannot close the same number again after another descriptor has
  // been given it.
  peer_ = -1;
  const std::string body = pattern(100000);
  EXPECT_EQ(CHI_writeChunk(chi_.get(), body.data(), long(body.size())), -1);
  EXPECT_TRUE(queued(UTIL_R_NEXT_BIO_WRITE_FAILURE));
  EXPECT_TRUE(queued(UTIL_R_CANNOT_SEND_CHI_MESSAGE));
  // The failed write may have stopped in the middle of a frame, so the connection takes no more,
  // not even one byte.
  EXPECT_EQ(CHI_writeChunk(chi_.get(), "x", 1), -1);
  EXPECT_TRUE(queued(UTIL_R_CHI_IS_DONE));
}

TEST_F(ChiRaw, TurnRulesOfTheWriter) {
  offer(3);
  // No code word has been written, so there is no message to which the chunk could belong.
  EXPECT_EQ(CHI_writeChunk(chi_.get(), "x", 1), -1);
  EXPECT_TRUE(queued(UTIL_R_WRITE_NOT_IN_PROGRESS));
  auto [a, b] = socket_pair();
  // The second rule is checked on a new connection, which keeps it apart from the refusal above.
  // The peer end is replaced too, so that offer writes to the right socket.
  chi_.reset(make_chi(a, Transport::kSocket, false));
  close(peer_);
  peer_ = b;
  offer(3);
  ASSERT_GT(CHI_writeCode(chi_.get(), 6), 0);
  EXPECT_EQ(CHI_writeCode(chi_.get(), 7), -1);
  EXPECT_TRUE(queued(UTIL_R_WRITE_IN_PROGRESS));
}

// Chunk length words a reader must refuse, each ending the connection.
class ChiBadLength : public ChiRaw,
                     public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ChiBadLength, RefusedAsOversize) {
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  // The 64 bytes after the length word show that the length alone is refused, not a lack of data.
  write_raw(peer_, word(1) + word(GetParam()) + std::string(64, 'x'));
  unsigned code;
  ASSERT_GT(CHI_readCode(chi_.get(), &code), 0);
  unsigned char *buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(CHI_readBody(chi_.get(), &buf, &len), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_TRUE(queued(UTIL_R_CHI_MAX_MESSAGE_SIZE_EXCEEDED));
  EXPECT_EQ(CHI_readCode(chi_.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_CHI_IS_DONE));
}

// 65536 is one more than the largest chunk, which LargestChunkIsRead covers. The other values have
// the top bit set and would be negative as signed 32-bit numbers, which a signed comparison with
// the limit would let through.
INSTANTIATE_TEST_SUITE_P(Lengths, ChiBadLength,
                         ::testing::Values(65536u, 0x80000000u, 0x80000010u,
                                           0xffffffffu));

TEST_F(ChiRaw, LargestChunkIsRead) {
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  const std::string chunk = pattern(65535);
  // A second chunk of one byte follows the largest one, so the whole body of 65536 bytes is longer
  // than a single chunk could be.
  write_raw(peer_, word(5) + word(65535) + chunk + word(1) + "!" + word(0));
  unsigned code;
  unsigned char *buf = nullptr;
  size_t len = 0;
  ASSERT_GT(CHI_read(chi_.get(), &code, &buf, &len), 0);
  EXPECT_EQ(take(buf, len), chunk + "!");
}

TEST_F(ChiRaw, AttachmentIsRefusedWholeAndChunksAppend) {
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  write_raw(peer_, word(7) + word(2) + "ab" + word(0));
  unsigned code;
  unsigned char *buf = nullptr;
  size_t len = 0;
  // The same code can be read piece by piece after CHI_readCode; it is the read of the whole
  // message in one call that is refused.
  EXPECT_EQ(CHI_read(chi_.get(), &code, &buf, &len), -1);
  EXPECT_TRUE(queued(UTIL_R_CANNOT_RECEIVE_HUGE_ATTACHMENT_WITH_SINGLE_READ));
}

TEST_F(ChiRaw, ReadChunkAppendsToTheCallersBuffer) {
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  write_raw(peer_, word(2) + word(2) + "cd" + word(1) + "e" + word(0));
  unsigned code;
  ASSERT_GT(CHI_readCode(chi_.get(), &code), 0);
  // CHI_readChunk may have to enlarge this buffer, so it must come from OpenSSL's allocator. The
  // length passed in says how many bytes are already in use.
  auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(2));
  memcpy(buf, "ab", 2);
  size_t len = 2;
  // The results count the length word and the new data, not the size of the buffer: 4 + 2, then 4
  // + 1, then 4 for the end word, which leaves the buffer unchanged.
  EXPECT_EQ(CHI_readChunk(chi_.get(), &buf, &len), 6);
  EXPECT_EQ(CHI_readChunk(chi_.get(), &buf, &len), 5);
  EXPECT_EQ(CHI_readChunk(chi_.get(), &buf, &len), 4);
  EXPECT_EQ(take(buf, len), "abcde");
  buf = nullptr;
  // The end word has closed the message, so another chunk can be read only after a new code word.
  EXPECT_EQ(CHI_readChunk(chi_.get(), &buf, &len), -1);
  EXPECT_TRUE(queued(UTIL_R_READ_NOT_IN_PROGRESS));
}

TEST_F(ChiRaw, ReadingAfterThePeerTurnEndedIsRefused) {
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  // The first code 1 ends the peer's turn. The second message is on the wire too, but it is
  // refused because of the turn, not for want of data.
  write_raw(peer_, word(1) + word(0) + word(1) + word(0));
  unsigned code;
  unsigned char *buf = nullptr;
  size_t len = 0;
  ASSERT_GT(CHI_read(chi_.get(), &code, &buf, &len), 0);
  OPENSSL_free(buf);
  EXPECT_EQ(CHI_readCode(chi_.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_CHI_READ_IS_DONE));
}

TEST_F(ChiRaw, NullConnection) {
  unsigned code;
  EXPECT_EQ(CHI_readCode(nullptr, &code), -1);
  EXPECT_TRUE(queued(UTIL_R_INVALID_CHI_CONTEXT));
  EXPECT_EQ(CHI_getPeerCert(nullptr), nullptr);
  CHI_free(nullptr);
}

// Callers free nothing after a failed read: the calls hand back null and 0
// even when the connection refuses them outright, and take the buffer that
// CHI_readChunk was appending to.
TEST_F(ChiRaw, RefusedReadsHandBackNothing) {
  write_raw(peer_, word(4));
  ASSERT_EQ(CHI_getProtocolVersion(chi_.get()), -1);  // now broken
  for (CHI *chi : {chi_.get(), static_cast<CHI *>(nullptr)}) {
    // The failed call takes this buffer over, so the test does not free it; the null pointer
    // afterwards is what tells a caller so.
    auto *buf = static_cast<unsigned char *>(OPENSSL_malloc(3));
    size_t len = 3;
    EXPECT_EQ(CHI_readChunk(chi, &buf, &len), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    unsigned char stale = 0;
    using ReadCall = long (*)(CHI *, unsigned char **, size_t *);
    for (ReadCall call : {ReadCall(CHI_readOneChunk), ReadCall(CHI_readBody)}) {
      // These two calls treat the pointer as output alone. It leads to a variable on the stack
      // here, so an attempt to free or extend it would go wrong visibly.
      buf = &stale;
      len = 7;
      EXPECT_EQ(call(chi, &buf, &len), -1);
      EXPECT_EQ(buf, nullptr);
      EXPECT_EQ(len, 0u);
    }
    EXPECT_TRUE(queued(chi ? UTIL_R_CHI_IS_DONE : UTIL_R_INVALID_CHI_CONTEXT));
  }
}

// ---- limits and cancellation under CHI
// ---------------------------------------

TEST_F(ChiRaw, StallingPeerHitsTheOperationTimeout) {
  BIO_set_dlsocket_timeout(CHI_peekBio(chi_.get()), 1);
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  // The chunk announces 10 bytes and brings 3, so the read waits for the missing 7 until the
  // one-second time-out.
  write_raw(peer_, word(0) + word(10) + "abc");  // then silence
  unsigned code;
  unsigned char *buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(CHI_read(chi_.get(), &code, &buf, &len), -1);
  EXPECT_TRUE(queued(UTIL_R_OPERATION_TIMEOUT));
  EXPECT_TRUE(queued(UTIL_R_CANNOT_RECEIVE_CHI_MESSAGE));
  EXPECT_EQ(CHI_readCode(chi_.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_CHI_IS_DONE));
}

TEST_F(ChiRaw, StallingPeerHitsTheDeadline) {
  BIO *filter = CHI_peekBio(chi_.get());
  BIO_set_dlsocket_deadline(filter, 1);
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  // The deadline ends the wait even though each operation may take 10 s;
  // the wait itself is named by the operation's limit, or the deadline is
  // found passed on the next pass.
  unsigned code;
  EXPECT_EQ(CHI_readCode(chi_.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_OPERATION_TIMEOUT) || queued(UTIL_R_TOTAL_TIMEOUT));
}

// Atomic because the stopper thread sets it while the reading thread asks for it through the
// callback.
std::atomic<int> stop_now{0};
int stop_test() { return stop_now.load(); }

TEST_F(ChiRaw, CancelCallbackAndWakeupEndAWaitingRead) {
  BIO *filter = CHI_peekBio(chi_.get());
  int wake = DLSOCKET_newWakeup();
  ASSERT_GE(wake, 0);
  BIO_set_dlsocket_wakeup(filter, wake);
  BIO_set_dlsocket_cancel(filter, stop_test);
  offer(3);
  ASSERT_GT(CHI_write(chi_.get(), 1, nullptr, 0), 0);
  // The flag is set before the wakeup fires, so the read is canceled either way: one already
  // waiting is woken, and one that starts later finds the callback turned. The thread starts after
  // the write above, which must still succeed.
  std::thread stopper([&] {
    stop_now = 1;
    DLSOCKET_fireWakeup(wake);
  });
  unsigned code;
  EXPECT_EQ(CHI_readCode(chi_.get(), &code), -1);
  EXPECT_TRUE(queued(UTIL_R_OPERATION_CANCELED));
  // The stopper has to be finished before the descriptor is closed, or it could fire at a closed
  // or reused number.
  stopper.join();
  stop_now = 0;
  close(wake);
}

// ---- against the independent peer
// --------------------------------------------

// Runs tests/proxylib/transport/chi_peer.py on the other end and returns
// what it printed.
class ChiPythonPeer : public ChiTest {
 protected:
  std::string run_peer(const char *role, int version, const std::string &script,
                       const std::function<void(CHI *)> &ours) {
    auto [a, b] = socket_pair();
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string path =
        kavo::test::source_dir() + "/tests/proxylib/transport/chi_peer.py";
    std::string v = std::to_string(version);
    const char *argv[] = {"/usr/bin/python3", path.c_str(),   role,
                          v.c_str(),          script.c_str(), nullptr};
    UTIL_CHILD_FDS fds = {b, out[1], 2};
    pid_t pid = UTIL_spawn(argv, nullptr, &fds);
    // The child has its own copies. If the write end of the pipe stayed open here, the loop that
    // gathers the report would not see the end of the stream.
    close(b);
    close(out[1]);
    EXPECT_GT(pid, 0);
    {
      ChiPtr chi(
          make_chi(a, Transport::kSocket, std::string(role) == "client"));
      // Our end goes out of scope before the report is read, so a peer still waiting for input is
      // not left hanging while this process waits for its output.
      ours(chi.get());
    }
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) report.append(buf, n);
    close(out[0]);
    int status = 0;
    EXPECT_TRUE(UTIL_waitChild(pid, 10, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return report;
  }
};

// Builds one entry of the peer's report. The report is compared as text, so key order and spacing
// matter, and the body is represented by its size and SHA-256 instead of its bytes.
std::string message_json(unsigned code, const std::vector<size_t> &chunks,
                         const std::string &body) {
  std::string s = "{\"code\": " + std::to_string(code) + ", \"chunks\": [";
  for (size_t i = 0; i < chunks.size(); ++i)
    s += (i ? ", " : "") + std::to_string(chunks[i]);
  return s + "], \"size\": " + std::to_string(body.size()) +
         ", \"sha256\": \"" + sha256_hex(body) + "\"}";
}

TEST_F(ChiPythonPeer, OurClientAgainstTheirServer) {
  for (int version : {2, 3}) {
    const std::string query = pattern(100000);
    std::string script = R"([{"code": 0, "size": 65535, "chunk": 1000})";
    // At version 3 code 0 leaves the turn open and code 10 closes it, so both sides add a code 10
    // message. At version 2 code 0 is enough, and code 10 would be refused.
    script += version >= 3 ? R"(, {"code": 10, "size": 3, "chunk": 1}])" : "]";
    std::string report = run_peer("server", version, script, [&](CHI *c) {
      ASSERT_EQ(CHI_getProtocolVersion(c), version);
      ASSERT_GT(CHI_write(c, 0, query.data(), long(query.size())), 0);
      if (version >= 3) {
        ASSERT_GT(CHI_write(c, 10, "a:b", 3), 0);
      }
      unsigned code;
      unsigned char *buf = nullptr;
      size_t len = 0;
      ASSERT_GT(CHI_read(c, &code, &buf, &len), 0);
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(take(buf, len), pattern(65535));
      if (version >= 3) {
        ASSERT_GT(CHI_read(c, &code, &buf, &len), 0);
        EXPECT_EQ(code, 10u);
        EXPECT_EQ(take(buf, len), pattern(3));
      }
    });
    // The offer is 3 even to a version 2 server. The chunk list shows that the cut at 40000 is the
    // same in both versions.
    std::string expect = "{\"offer\": 3, \"messages\": [" +
                         message_json(0, {40000, 40000, 20000}, query);
    if (version >= 3) expect += ", " + message_json(10, {3}, "a:b");
    EXPECT_EQ(report, expect + "]}") << "version " << version;
  }
}

TEST_F(ChiPythonPeer, OurServerAgainstOlderClients) {
  for (int version : {0, 1, 2}) {
    std::string report = run_peer(
        "client", version, R"([{"code": 4, "size": 50000, "chunk": 30000}])",
        [&](CHI *s) {
          unsigned code;
          unsigned char *buf = nullptr;
          size_t len = 0;
          ASSERT_GT(CHI_read(s, &code, &buf, &len), 0);
          EXPECT_EQ(code, 4u);
          // The peer sends this body in chunks of up to 30000 bytes, and CHI_read joins them.
          EXPECT_EQ(take(buf, len), pattern(50000));
          EXPECT_EQ(CHI_getProtocolVersion(s), version);
          // Code 3 ends the turn below version 3.
          ASSERT_GT(CHI_write(s, 3, "<fault/>", 8), 0);
        });
    EXPECT_EQ(report, "{\"answer\": " + std::to_string(version) +
                          ", \"messages\": [" +
                          message_json(3, {8}, "<fault/>") + "]}");
  }
}

TEST_F(ChiPythonPeer, ClientEndsItsTurnWithEmptyCodeOne) {
  std::string report =
      run_peer("server", 3, R"([{"code": 1, "size": 0}])", [&](CHI *c) {
        ASSERT_GT(CHI_writeCode(c, 6), 0);
        ASSERT_GT(CHI_writeChunk(c, "soap", 4), 0);
        unsigned code;
        unsigned char *buf = nullptr;
        size_t len = 0;
        ASSERT_GT(CHI_read(c, &code, &buf, &len), 0);
        EXPECT_EQ(code, 1u);
        OPENSSL_free(buf);
      });
  // The report shows that the read closed the streamed message and then sent a code 1 without
  // chunks, though the test itself wrote neither.
  EXPECT_EQ(report, "{\"offer\": 3, \"messages\": [" +
                        message_json(6, {4}, "soap") + ", " +
                        message_json(1, {}, "") + "]}");
}

}  // namespace
