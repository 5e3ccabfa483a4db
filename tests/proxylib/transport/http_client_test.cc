/*
 * Runs an HTTP client through its C calls against scripted peers, a real lighttpd and answers fed
 * straight to its parser. request builds an asynchronous request, ghttp_prepare readies it, and
 * drive then alternates ghttp_process with a poll on the request's socket until it is done, fails
 * or runs out of time; fetch joins these steps for simple cases. An Outcome holds copies of the
 * body and the error, so it outlives the request. The fixture shares directories, certificates and
 * peers among the tests of a suite and checks after each test that OpenSSL's error queue is empty.
 */
#include "proxylib/transport/http_client.h"
#include "core/ptr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "tests/proxylib/transport/web_servers.h"
#include "tests/support/directory.h"
#include "tests/support/nstest.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::pattern;
using kavo::test::sha256_hex;

using Clock = std::chrono::steady_clock;
using kavo::test::TempDir;

const std::string kXml = "<?xml version=\"1.0\"?><answer>ok</answer>";

using CtxPtr = kavo::SslCtxPtr;

// ---- test PKI ---------------------------------------------------------------

struct Pki {
  std::string ca, cert, key;  // PEM files
};

namespace pki = kavo::test::pki;

// A CA (its key the cached test key ca_key) and a certificate for localhost
// and 127.0.0.1 that it signs, as PEM files in dir.
Pki make_pki(const std::string &dir, const std::string &ca_key) {
  // The CA key is what sets two results of this function apart: both CAs carry the name "Test CA",
  // and both server certificates use the key "org".
  pki::KeyPtr issuer_key = pki::test_key(ca_key);
  pki::KeyPtr key = pki::test_key("org");
  pki::CertPtr ca = pki::make_cert(
      {.subject = {pki::common_name("Test CA")},
       .key = issuer_key.get(),
       .extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"}}});
  // The tests reach the TLS servers by loopback address, which a client matches against IP
  // entries, so the address stands beside the DNS name.
  pki::CertPtr cert = pki::make_cert(
      {.subject = {pki::common_name("localhost")},
       .key = key.get(),
       .issuer = ca.get(),
       .issuer_key = issuer_key.get(),
       .extensions = {{NID_basic_constraints, "CA:FALSE"},
                      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                      {NID_ext_key_usage, "serverAuth"}},
       .serial = 2});
  Pki p{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  kavo::test::write_file(p.ca, pki::pem_of(ca.get()));
  kavo::test::write_file(p.cert, pki::pem_of(cert.get()));
  kavo::test::write_file(p.key, pki::pem_of(key.get()));
  return p;
}

// A client context that trusts ca_file only.
CtxPtr client_ctx(const std::string &ca_file) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  // By default an OpenSSL client context carries on when the server's certificate does not verify;
  // without this line the untrusted-server test would see its handshake succeed.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// ---- servers
// -----------------------------------------------------------------

using Peer = kavo::test::HttpPeer;
using kavo::test::free_port;

// lighttpd with a static tree and an echoing CGI script.
class Lighttpd : public kavo::test::Lighttpd {
 public:
  // The base class takes PEM text, so the files are read here. The document tree can be filled
  // only once the base has been built, as www() belongs to it.
  Lighttpd(const TempDir &dir, const Pki &pki)
      : kavo::test::Lighttpd(dir, kavo::test::read_file(pki.cert),
                             kavo::test::read_file(pki.key)) {
    kavo::test::write_file(www() + "/answer.xml", kXml);
    kavo::test::write_file(www() + "/big.bin", pattern(1 << 20));
    // Answers with the body's length, its SHA-256 in hex and the X-Test header, which CGI passes
    // as HTTP_X_TEST. It reads just CONTENT_LENGTH bytes because CGI does not promise an end of
    // file after the body.
    kavo::test::write_file(
        www() + "/echo.py",
        "import hashlib, os, sys\n"
        "body = sys.stdin.buffer.read(int(os.environ.get('CONTENT_LENGTH', "
        "'0')))\n"
        "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
        "sys.stdout.write('%d %s %s' % (len(body), "
        "hashlib.sha256(body).hexdigest(), os.environ.get('HTTP_X_TEST', "
        "'')))\n");
  }
};

// ---- the caller's driver loop
// -------------------------------------------------

struct Outcome {
  // Starts as an error so that fetch can return it unchanged when prepare fails.
  ghttp_status status = ghttp_error;
  // Waits that ended before the deadline; tests bound this number to catch a loop that polls
  // without progress.
  int wakeups = 0;
  bool timed_out = false;
  std::string error;
  std::string body;      // all body pieces, when streamed
  size_t max_piece = 0;  // the largest piece a flush handed over
};

// Drives a prepared request the way the adapter client does: wait on the
// socket in the wanted direction, up to the deadline.  With stream, the
// body is flushed after every step and collected.
Outcome drive(ghttp_request *r, int deadline_ms, bool stream = false) {
  Outcome o;
  // Fixed once: a server that sends a byte now and then does not push it back.
  auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    o.status = ghttp_process(r);
    if (stream && o.status != ghttp_error) {
      // While the request is unfinished, a flush turns what has arrived into the next piece for
      // ghttp_get_body. At the end the last piece is taken without a flush, and on an error
      // nothing is taken.
      if (o.status == ghttp_not_done) ghttp_flush_response_buffer(r);
      o.body.append(ghttp_get_body(r), ghttp_get_body_len(r));
      o.max_piece = std::max(o.max_piece, ghttp_get_body_len(r));
    }
    if (o.status != ghttp_not_done) break;
    short events = (ghttp_wants_read_from_socket(r) ? POLLIN : 0) |
                   (ghttp_wants_write_to_socket(r) ? POLLOUT : 0);
    // A request that is not done always names a direction to wait for.
    EXPECT_NE(events, 0);
    EXPECT_GE(ghttp_get_socket(r), 0);
    // Polling for nothing would just sleep until the deadline. The Outcome then says neither done
    // nor timed out.
    if (events == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now())
                    .count();
    // Time is cut to whole milliseconds, so 0.6 ms left counts as 0 and ends the wait. This test
    // runs before the poll, so a negative timeout, which poll takes as endless, is not passed on.
    if (left <= 0 || UTIL_pollOne(ghttp_get_socket(r), events, -1, int(left),
                                  nullptr) == UTIL_POLL_TIMEOUT) {
      o.timed_out = true;
      break;
    }
    ++o.wakeups;
  }
  // A std::string cannot be built from the null that stands for no error.
  if (ghttp_get_error(r)) o.error = ghttp_get_error(r);
  if (!stream && o.status == ghttp_done)
    o.body.assign(ghttp_get_body(r), ghttp_get_body_len(r));
  return o;
}

// The caller can still set headers, a body or a limit on the result before ghttp_prepare.
// Asynchronous mode makes ghttp_process return between steps, which drive relies on. A failed
// setting is only recorded, and the request is still returned.
kavo::HttpRequestPtr request(const std::string &url, SSL_CTX *ctx = nullptr,
                             ghttp_type type = ghttp_type_get) {
  kavo::HttpRequestPtr r(ghttp_request_new());
  EXPECT_EQ(ghttp_set_uri(r.get(), url.c_str()), 0) << url;
  EXPECT_EQ(ghttp_set_type(r.get(), type), 0);
  EXPECT_EQ(ghttp_set_sync(r.get(), ghttp_async), 0);
  if (ctx) {
    EXPECT_EQ(ghttp_set_ssl_ctx(r.get(), ctx), 0);
  }
  return r;
}

// For tests that need only the Outcome: the request ends with this call, so its headers and status
// code cannot be asked for afterwards.
Outcome fetch(const std::string &url, SSL_CTX *ctx = nullptr,
              int deadline_ms = 5000) {
  kavo::HttpRequestPtr r = request(url, ctx);
  if (ghttp_prepare(r.get()) != 0) {
    Outcome o;
    o.error = ghttp_get_error(r.get());
    return o;
  }
  return drive(r.get(), deadline_ms);
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pki_ = new Pki(make_pki(dir_->path(), "ca"));
    // A second CA that the servers' certificate does not chain to.
    other_dir_ = new TempDir;
    other_ = new Pki(make_pki(other_dir_->path(), "other-ca"));
  }
  static void TearDownTestSuite() {
    // Peers go before the directories, as the TLS peer was started from files in dir_.
    delete tls_peer_;
    // peer() and tls_peer() go by null, so a suite that follows starts a new peer instead of using
    // the deleted one.
    tls_peer_ = nullptr;
    delete peer_;
    peer_ = nullptr;
    delete other_;
    delete pki_;
    delete other_dir_;
    delete dir_;
  }
  // Errors left by an earlier test or by the suite's setup must not be charged to this one in
  // TearDown.
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override {
    // Nothing the client did may stay on the caller's error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }

  // The peers start with the first case that talks to them and serve every
  // later case of the binary's run.
  static Peer &peer() {
    if (!peer_) peer_ = new Peer;
    return *peer_;
  }
  static Peer &tls_peer() {
    if (!tls_peer_) tls_peer_ = new Peer(pki_->cert, pki_->key);
    return *tls_peer_;
  }

  static TempDir *dir_;
  static TempDir *other_dir_;
  static Pki *pki_;
  static Pki *other_;
  static Peer *peer_;
  static Peer *tls_peer_;
};

// Static pointers start as null, which peer() and tls_peer() take as not started yet.
TempDir *HttpClientTest::dir_;
TempDir *HttpClientTest::other_dir_;
Pki *HttpClientTest::pki_;
Pki *HttpClientTest::other_;
Peer *HttpClientTest::peer_;
Peer *HttpClientTest::tls_peer_;

// ---- what a request takes
// ------------------------------------------------------

TEST(HttpClientSettings, Uris) {
  // The scheme matches in upper case too; port 0 and ports past 65535 are out, and so are user
  // names. A space or a line break would end the target early in the request line or begin a
  // header of its own.
  struct Case {
    const char *uri;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/path?x=1", true},
      {"https://adapter.example/soap", true},
      {"HTTP://host", true},
      {"http://[::1]:81/", true},
      {"http://host/a#frag", true},
      {"ftp://host/", false},
      {"host/path", false},
      {"/path", false},
      {"http://user:pw@host/", false},
      {"http://host:0/", false},
      {"http://host:99999/", false},
      {"http://host/a b", false},
      {"http://host/a\r\nX-Evil: 1", false},
      {"", false},
  };
  for (const auto &c : cases) {
    kavo::HttpRequestPtr r(ghttp_request_new());
    EXPECT_EQ(ghttp_set_uri(r.get(), c.uri) == 0, c.ok) << c.uri;
  }
  // 9 characters of scheme and host plus 9000 make 9009, more than the client takes for a URI.
  kavo::HttpRequestPtr r(ghttp_request_new());
  EXPECT_EQ(
      ghttp_set_uri(r.get(), ("http://h/" + std::string(9000, 'a')).c_str()),
      -1);
  EXPECT_EQ(ghttp_set_type(r.get(), ghttp_type(1)), -1);
  EXPECT_EQ(ghttp_set_type(r.get(), ghttp_type_put), 0);
}

TEST(HttpClientSettings, HeadersTheClientOwnsAreRefused) {
  // Names are compared without regard to case. Headers that settle framing or target, such as
  // Content-Length and Host, are refused, and Connection is taken as "close" but not as
  // "keep-alive". A line break in a value would start another header, while a tab is legal there;
  // a space or colon cannot be part of a name.
  struct Case {
    const char *name, *value;
    int result;
  } cases[] = {
      {"SOAPAction", "", 0},
      {"Content-Type", "text/xml; charset=\"UTF-8\"", 0},
      {"X-Tab", "a\tb", 0},
      {"Connection", "close", 0},
      {"connection", "keep-alive", -1},
      {"Content-Length", "5", -1},
      {"transfer-encoding", "chunked", -1},
      {"Host", "elsewhere", -1},
      {"Expect", "100-continue", -1},
      {"Upgrade", "h2c", -1},
      {"Proxy-Authorization", "x", -1},
      {"X-Evil", "a\r\nContent-Length: 0", -1},
      {"X-Evil", "a\nb", -1},
      {"Bad Name", "v", -1},
      {"Bad:Name", "v", -1},
      {"", "v", -1},
  };
  for (const auto &c : cases) {
    kavo::HttpRequestPtr r(ghttp_request_new());
    EXPECT_EQ(ghttp_set_header(r.get(), c.name, c.value), c.result)
        << c.name << ": " << c.value;
  }
}

TEST(HttpClientSettings, PrepareNeedsUriAndContext) {
  kavo::HttpRequestPtr r(ghttp_request_new());
  EXPECT_EQ(ghttp_prepare(r.get()), -1);
  EXPECT_STREQ(ghttp_get_error(r.get()), "no URI set");
  // A failed prepare leaves nothing to run, and processing must say so instead of asking the
  // caller to wait.
  EXPECT_EQ(ghttp_process(r.get()), ghttp_error);

  kavo::HttpRequestPtr s = request("https://127.0.0.1:1/");
  EXPECT_EQ(ghttp_prepare(s.get()), -1);
  EXPECT_STREQ(ghttp_get_error(s.get()), "HTTPS needs a TLS context");
}

// Host names are looked up by a real resolver asking a DNS server in
// private namespaces, while the caller waits on the client's descriptor.
TEST(HttpClientNames, LookUpsRunWhileTheCallerWaits) {
  TempDir dir;
  kavo::test::expect_in_namespaces([&] {
    kavo::test::ScriptedDnsServer dns(dir.path(), R"({
      "adapter.test": {"answers": 1, "hex": "c00c 0001 0001 0000003c 0004 7f000001"},
      "silent.test": {"silent": true}
    })");
    // Built inside the function so that it listens in the same namespaces in which the client
    // connects.
    Peer peer;
    std::string port = std::to_string(peer.port());
    Outcome found = fetch("http://adapter.test:" + port + "/cl");
    EXPECT_EQ(found.status, ghttp_done) << found.error;
    EXPECT_EQ(found.body, kXml);

    Outcome missing = fetch("http://missing.test:" + port + "/cl");
    EXPECT_EQ(missing.status, ghttp_error);
    // rfind with position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(missing.error.rfind("cannot resolve missing.test: ", 0), 0u)
        << missing.error;

    // A server that never answers holds nothing but the caller's wait,
    // and a request given up in the middle of its look-up goes cleanly.
    kavo::HttpRequestPtr silent = request("http://silent.test:" + port + "/cl");
    ASSERT_EQ(ghttp_prepare(silent.get()), 0);
    Outcome waiting = drive(silent.get(), 300);
    EXPECT_TRUE(waiting.timed_out);
    EXPECT_EQ(waiting.status, ghttp_not_done);
    // A look-up counts as part of the connect phase, so a caller sees no separate state for it.
    EXPECT_EQ(ghttp_get_status(silent.get()).proc, ghttp_proc_connect);
    silent.reset();
  });
}

TEST(HttpClientSettings, RefusedConnection) {
  Outcome o = fetch("http://127.0.0.1:" + std::to_string(free_port()) + "/");
  EXPECT_EQ(o.status, ghttp_error);
  EXPECT_NE(o.error.find("cannot connect"), std::string::npos) << o.error;
}

// ---- answers
// -------------------------------------------------------------------

// Answers handed to the parser directly, cut where single reads could
// cut them.
TEST(HttpClientAnswers, ParsedWithoutAServer) {
  struct Case {
    std::vector<std::string> pieces;  // an empty piece: the server closes
    ghttp_status status;
    int code;
    const char *content_type;  // null: none
    const char *body_or_error;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Le",
        "ngth: 2\r\n\r\no", "k"},
       ghttp_done,
       200,
       "text/xml",
       "ok"},
      {{"HTTP/1.0 200 OK\r\n\r\nto the", " end", ""},
       ghttp_done,
       200,
       nullptr,
       "to the end"},
      // Trailers are read and dropped: what the headers said stands.
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
        "0\r\nContent-Type: text/xml\r\nX-Late: 1\r\n\r\n"},
       ghttp_done,
       200,
       nullptr,
       "ok"},
      // Status codes no server may send; 000 would read as "no answer".
      {{"HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n"},
       ghttp_error,
       0,
       nullptr,
       "invalid answer: status 000"},
      {{"HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n"},
       ghttp_error,
       0,
       nullptr,
       "invalid answer: status 099"},
      {{"HTTP/1.1 600 OK\r\nContent-Length: 0\r\n\r\n"},
       ghttp_error,
       0,
       nullptr,
       "invalid answer: status 600"},
      // Interim answers, 204 and 304 have no body whatever length they
      // announce: the bytes after their headers are the next answer.
      {{"HTTP/1.1 100 Continue\r\nContent-Length: 1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       ghttp_done,
       200,
       nullptr,
       "ok"},
      {{"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"},
       ghttp_done,
       204,
       nullptr,
       ""},
      {{"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"},
       ghttp_done,
       304,
       nullptr,
       ""},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", ""},
       ghttp_error,
       200,
       nullptr,
       "connection closed before the answer was complete"},
  };
  for (const auto &c : cases) {
    // Needs no URI, prepare or socket, as feeding goes straight to the parser.
    kavo::HttpRequestPtr r(ghttp_request_new());
    ghttp_status status = ghttp_not_done;
    for (const auto &piece : c.pieces) {
      // Only an unfinished answer may be fed more. In the first case the cut falls inside
      // "Content-Length" and the 2 body bytes come as "o" and "k", so the answer must be done with
      // the third piece and not before.
      ASSERT_EQ(status, ghttp_not_done) << c.body_or_error;
      status = ghttp_feed_answer(r.get(), piece.data(), piece.size());
    }
    EXPECT_EQ(status, c.status) << c.body_or_error;
    // A refused status line leaves the code at 0, the value for no answer, while an answer that
    // breaks off in its body keeps its 200.
    EXPECT_EQ(ghttp_status_code(r.get()), c.code) << c.body_or_error;
    if (c.status == ghttp_done) {
      EXPECT_EQ(
          std::string(ghttp_get_body(r.get()), ghttp_get_body_len(r.get())),
          c.body_or_error);
      const char *type = ghttp_get_header(r.get(), "Content-Type");
      // EXPECT_STREQ takes two nulls as equal, which is how a header that should be absent is
      // checked.
      EXPECT_STREQ(type, c.content_type) << c.body_or_error;
      EXPECT_EQ(ghttp_get_header(r.get(), "X-Late"), nullptr);
    } else {
      EXPECT_STREQ(ghttp_get_error(r.get()), c.body_or_error);
    }
  }
}

TEST_F(HttpClientTest, EveryFramingOfAGoodAnswer) {
  struct Case {
    const char *path;
    std::string body;
  } cases[] = {
      {"/cl", kXml},      {"/chunked", kXml}, {"/close", kXml},
      {"/trickle", kXml}, {"/interim", kXml}, {"/trailing", "ok"},
  };
  for (const auto &c : cases) {
    kavo::HttpRequestPtr r = request(peer().url(c.path));
    ASSERT_EQ(ghttp_prepare(r.get()), 0);
    Outcome o = drive(r.get(), 5000);
    EXPECT_EQ(o.status, ghttp_done) << c.path << ": " << o.error;
    EXPECT_EQ(o.body, c.body) << c.path;
    EXPECT_EQ(ghttp_status_code(r.get()), 200) << c.path;
    EXPECT_STREQ(ghttp_reason_phrase(r.get()), "OK") << c.path;
    if (c.body == kXml) {
      EXPECT_STREQ(ghttp_get_header(r.get(), "content-type"), "text/xml");
    }
    // Headers of an interim answer must not show up among those of the final one.
    EXPECT_EQ(ghttp_get_header(r.get(), "X-Interim"), nullptr);
    EXPECT_EQ(ghttp_get_status(r.get()).proc, ghttp_proc_done);
    EXPECT_EQ(ghttp_get_socket(r.get()), -1);
    // Done is final and leaves nothing to wait for.
    EXPECT_EQ(ghttp_process(r.get()), ghttp_done);
    EXPECT_FALSE(ghttp_wants_read_from_socket(r.get()) ||
                 ghttp_wants_write_to_socket(r.get()));
  }
}

TEST_F(HttpClientTest, ATrickleWakesOncePerPiece) {
  kavo::HttpRequestPtr r = request(peer().url("/trickle"));
  ASSERT_EQ(ghttp_prepare(r.get()), 0);
  Outcome o = drive(r.get(), 5000);
  ASSERT_EQ(o.status, ghttp_done);
  // One wake-up per byte at most, plus connecting, sending, the headers.
  EXPECT_LE(o.wakeups, int(kXml.size()) + 4);
}

TEST_F(HttpClientTest, BrokenAnswersFail) {
  // Compared as a prefix; where it is just "invalid answer", the parser's reason may vary.
  struct Case {
    std::string path;
    const char *error;
  } cases[] = {
      {"/cut", "connection closed before the answer was complete"},
      {"/cut-headers", "connection closed before the answer was complete"},
      {"/nothing", "connection closed before the answer was complete"},
      {"/badchunk", "invalid answer: invalid character in chunk size header"},
      {"/hugechunk", "invalid answer"},
      {"/shortchunk", "connection closed before the answer was complete"},
      {"/twotypes", "answer has more than one Content-Type"},
      {"/twolengths", "invalid answer"},
      {"/switch", "server switched protocols"},
      {"/junk", "invalid answer"},
  };
  for (const auto &c : cases) {
    Outcome o = fetch(peer().url(c.path));
    EXPECT_EQ(o.status, ghttp_error) << c.path;
    EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << c.path << ": " << o.error;
  }
}

TEST_F(HttpClientTest, AStalledServerEndsAtTheDeadlineWithoutSpinning) {
  auto start = Clock::now();
  Outcome o = fetch(peer().url("/stall"), nullptr, 300);
  EXPECT_TRUE(o.timed_out);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // Connecting, sending, the first bytes: a spinning loop would count
  // thousands.
  EXPECT_LE(o.wakeups, 5);
}

TEST_F(HttpClientTest, ABodyPastTheCapFails) {
  // One byte too many: 5000 arrive against a limit of 4999. The second request shows that the
  // limit is inclusive, as 5000 against 5000 passes.
  kavo::HttpRequestPtr r = request(peer().url("/big?n=5000"));
  ASSERT_EQ(ghttp_set_body_limit(r.get(), 4999), 0);
  ASSERT_EQ(ghttp_prepare(r.get()), 0);
  Outcome o = drive(r.get(), 5000);
  EXPECT_EQ(o.status, ghttp_error);
  EXPECT_EQ(o.error, "answer body exceeds 4999 bytes");

  kavo::HttpRequestPtr exact = request(peer().url("/big?n=5000"));
  ASSERT_EQ(ghttp_set_body_limit(exact.get(), 5000), 0);
  ASSERT_EQ(ghttp_prepare(exact.get()), 0);
  EXPECT_EQ(drive(exact.get(), 5000).body, pattern(5000));
}

TEST_F(HttpClientTest, AStreamedAnswerPassesInBoundedPieces) {
  // 3 MiB against a cap of 512 KiB is six times too much, so the request passes only if a flush
  // makes room again.
  const size_t size = 3 << 20;
  kavo::HttpRequestPtr r =
      request(peer().url("/big?n=" + std::to_string(size)));
  // The cap holds only between flushes.
  ASSERT_EQ(ghttp_set_body_limit(r.get(), 512 * 1024), 0);
  ASSERT_EQ(ghttp_prepare(r.get()), 0);
  Outcome o = drive(r.get(), 10000, true);
  ASSERT_EQ(o.status, ghttp_done) << o.error;
  EXPECT_EQ(o.body.size(), size);
  // EXPECT_EQ would print both 3 MiB strings on a failure.
  EXPECT_TRUE(o.body == pattern(size));
  EXPECT_LE(o.max_piece, size_t(512 * 1024));
  // Both counts cover the whole body, not just what came since the last flush.
  EXPECT_EQ(ghttp_get_status(r.get()).bytes_total, (long long)size);
  EXPECT_EQ(ghttp_get_status(r.get()).bytes_read, (long long)size);
}

TEST_F(HttpClientTest, HeadersArriveBeforeTheBody) {
  kavo::HttpRequestPtr r = request(peer().url("/stall"));
  ASSERT_EQ(ghttp_prepare(r.get()), 0);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    // The server stops partway through its body, so done or failed would be wrong here; the loop
    // ends on the phase and not on the status.
    ASSERT_EQ(ghttp_process(r.get()), ghttp_not_done);
    if (ghttp_get_status(r.get()).proc == ghttp_proc_response ||
        Clock::now() > deadline)
      break;
    short ev = ghttp_wants_read_from_socket(r.get()) ? POLLIN : POLLOUT;
    // Waits at most a second at a time, so the five-second deadline is looked at even when the
    // socket stays silent; the check after the loop then fails the test.
    UTIL_pollOne(ghttp_get_socket(r.get()), ev, -1, 1000, nullptr);
  }
  ASSERT_EQ(ghttp_get_status(r.get()).proc, ghttp_proc_response);
  EXPECT_EQ(ghttp_status_code(r.get()), 200);
  EXPECT_STREQ(ghttp_get_header(r.get(), "Content-Length"), "100");
  EXPECT_EQ(ghttp_get_status(r.get()).bytes_total, 100);
}

TEST_F(HttpClientTest, BlockingModeRunsToTheEnd) {
  kavo::HttpRequestPtr r = request(peer().url("/chunked"));
  // Overrides the asynchronous mode set by request(). A single ghttp_process call then does its
  // own waiting, so drive is not needed.
  ASSERT_EQ(ghttp_set_sync(r.get(), ghttp_sync), 0);
  ASSERT_EQ(ghttp_prepare(r.get()), 0);
  EXPECT_EQ(ghttp_process(r.get()), ghttp_done);
  EXPECT_EQ(std::string(ghttp_get_body(r.get()), ghttp_get_body_len(r.get())),
            kXml);
}

TEST_F(HttpClientTest, AnEmptyReasonPhrase) {
  kavo::HttpRequestPtr r = request(peer().url("/empty-reason"));
  ASSERT_EQ(ghttp_prepare(r.get()), 0);
  // A 404 is a complete answer, so the request ends as done; ghttp_error is for answers that
  // cannot be had or read.
  ASSERT_EQ(drive(r.get(), 5000).status, ghttp_done);
  EXPECT_EQ(ghttp_status_code(r.get()), 404);
  EXPECT_STREQ(ghttp_reason_phrase(r.get()), "");
  EXPECT_EQ(ghttp_get_body_len(r.get()), 0u);
}

// ---- requests
// ------------------------------------------------------------------

TEST_F(HttpClientTest, TheClientFramesItsRequests) {
  kavo::HttpRequestPtr r =
      request(peer().url("/echo?q=1"), nullptr, ghttp_type_post);
  ASSERT_EQ(ghttp_set_header(r.get(), http_hdr_Content_Type, "text/plain"), 0);
  ASSERT_EQ(ghttp_set_header(r.get(), "SOAPAction", ""), 0);
  ASSERT_EQ(ghttp_set_header(r.get(), http_hdr_Connection, "close"), 0);
  // Replaces the value set above although the spelling differs; the echo below shows the first
  // spelling, in its first place, with the new value.
  ASSERT_EQ(ghttp_set_header(r.get(), "content-type", "text/xml"), 0);
  ASSERT_EQ(ghttp_set_header(r.get(), "Content-Length", "1"), -1);
  ASSERT_EQ(ghttp_set_body(r.get(), kXml.data(), kXml.size()), 0);
  ASSERT_EQ(ghttp_prepare(r.get()), 0);
  Outcome o = drive(r.get(), 5000);
  ASSERT_EQ(o.status, ghttp_done) << o.error;
  // Cuts the 17 characters before the port from the peer's base URL: with port 8080, "8080" is
  // left.
  std::string port = peer().url("").substr(strlen("http://127.0.0.1:"));
  // The whole request is compared, so order counts: Host first, then the caller's headers as they
  // were set, then Content-Length, and Connection last although it was set before the body. The
  // length is the body's 40, not the refused 1.
  std::string expected =
      "{\"method\": \"POST\", \"target\": \"/echo?q=1\", \"version\": "
      "\"HTTP/1.1\", \"headers\": [[\"Host\", \"127.0.0.1:" +
      port +
      "\"], [\"Content-Type\", \"text/xml\"], [\"SOAPAction\", \"\"], "
      "[\"Content-Length\", \"" +
      std::to_string(kXml.size()) +
      "\"], [\"Connection\", \"close\"]], \"body_len\": " +
      std::to_string(kXml.size()) + ", \"body_sha256\": \"" + sha256_hex(kXml) +
      "\"}";
  EXPECT_EQ(o.body, expected);
}

TEST_F(HttpClientTest, AGetCarriesNoLength) {
  Outcome o = fetch(peer().url("/echo"));
  ASSERT_EQ(o.status, ghttp_done) << o.error;
  EXPECT_NE(o.body.find("\"method\": \"GET\""), std::string::npos);
  EXPECT_EQ(o.body.find("Content-Length"), std::string::npos) << o.body;
}

TEST_F(HttpClientTest, ABodyFromAnOpenFile) {
  const std::string data = pattern(300000);
  std::string path = dir_->file("body.bin");
  kavo::test::write_file(path, data);
  // The last slice asks for 2000 bytes where 300000 - 299000 = 1000 are left. A body shorter than
  // its Content-Length would leave the server waiting for the rest, so the request has to fail.
  struct Case {
    long offset;
    size_t len;
    const char *error;  // null: the slice arrives
  } cases[] = {
      {0, data.size(), nullptr},
      {1000, 200000, nullptr},
      {0, 0, nullptr},
      {299000, 2000, "request body file ended early"},
  };
  for (const auto &c : cases) {
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The body begins at the stream's current position, so the seek chooses the slice.
    fseek(f, c.offset, SEEK_SET);
    kavo::HttpRequestPtr r =
        request(peer().url("/echo"), nullptr, ghttp_type_put);
    ASSERT_EQ(ghttp_set_body_file(r.get(), f, c.len), 0);
    ASSERT_EQ(ghttp_prepare(r.get()), 0);
    Outcome o = drive(r.get(), 5000);
    // The client reads the file while it sends, so the file must stay open until drive returns;
    // closing it is the caller's part.
    fclose(f);
    if (c.error) {
      EXPECT_EQ(o.status, ghttp_error);
      EXPECT_EQ(o.error, c.error);
      continue;
    }
    ASSERT_EQ(o.status, ghttp_done) << o.error;
    std::string slice = data.substr(c.offset, c.len);
    EXPECT_NE(o.body.find("\"body_len\": " + std::to_string(c.len) +
                          ", \"body_sha256\": \"" + sha256_hex(slice)),
              std::string::npos)
        << o.body;
    EXPECT_NE(o.body.find("\"method\": \"PUT\""), std::string::npos);
  }
}

// ---- TLS
// -----------------------------------------------------------------------

TEST_F(HttpClientTest, TlsBodiesThatEndWithTheConnection) {
  CtxPtr ctx = client_ctx(pki_->ca);
  // The framing test takes /close as a good answer in plain HTTP. Here it fails, because TLS can
  // tell an intended end from a connection that was cut.
  struct Case {
    const char *path;
    const char *error;  // null: the whole answer
  } cases[] = {
      // A body that ends at close needs TLS to say the close was meant...
      {"/close-notify", nullptr},
      {"/close",
       "cannot read answer: connection closed without TLS close_notify"},
      // ...a framed body is judged by its framing, close_notify or not.
      {"/cl", nullptr},
      {"/chunked", nullptr},
      {"/cut", "connection closed before the answer was complete"},
      {"/shortchunk", "connection closed before the answer was complete"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Outcome o = fetch(tls_peer().url(c.path, true), ctx.get());
    if (!c.error) {
      EXPECT_EQ(o.status, ghttp_done) << o.error;
      EXPECT_EQ(o.body, kXml);
    } else {
      EXPECT_EQ(o.status, ghttp_error);
      EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << o.error;
    }
  }
}

// A caller may hold errors across a request (for a later fault or log
// line): the TLS calls that wait for the server do not take them for their
// own failure, and the queue is given back as it was.
TEST_F(HttpClientTest, TlsAnswerWhileTheCallerHoldsAnError) {
  CtxPtr ctx = client_ctx(pki_->ca);
  // SSL_get_error looks at the thread's error queue, so an old entry can make a mere "try again"
  // look like a failure. The entry is raised here, after SetUp has cleared the queue.
  ERR_raise_data(ERR_LIB_SYS, EACCES, "held by the caller");
  Outcome o = fetch(tls_peer().url("/cl", true), ctx.get());
  EXPECT_EQ(o.status, ghttp_done) << o.error;
  EXPECT_EQ(o.body, kXml);
  const char *data = nullptr;
  int flags = 0;
  // Takes the entry off the queue together with its text, so nothing may remain; TearDown checks
  // that too.
  unsigned long held =
      ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  EXPECT_EQ(ERR_GET_REASON(held), EACCES);
  EXPECT_STREQ(data, "held by the caller");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---- a real web server
// -----------------------------------------------------------

class HttpClientLighttpdTest : public HttpClientTest {
 protected:
  // Hides the base's function of the same name, so that one is called by hand, and first: the
  // server needs dir_ and pki_.
  static void SetUpTestSuite() {
    HttpClientTest::SetUpTestSuite();
    server_ = new Lighttpd(*dir_, *pki_);
  }
  static void TearDownTestSuite() {
    // The server goes before the base deletes the directory it was started with.
    delete server_;
    HttpClientTest::TearDownTestSuite();
  }
  static Lighttpd *server_;
};
Lighttpd *HttpClientLighttpdTest::server_;

TEST_F(HttpClientLighttpdTest, PlainAndTlsDownloads) {
  CtxPtr ctx = client_ctx(pki_->ca);
  for (bool tls : {false, true}) {
    Outcome o = fetch(server_->url("/answer.xml", tls), ctx.get());
    EXPECT_EQ(o.status, ghttp_done) << o.error;
    EXPECT_EQ(o.body, kXml);

    kavo::HttpRequestPtr r = request(server_->url("/big.bin", tls), ctx.get());
    ASSERT_EQ(ghttp_prepare(r.get()), 0);
    o = drive(r.get(), 10000, true);
    EXPECT_EQ(o.status, ghttp_done) << o.error;
    EXPECT_TRUE(o.body == pattern(1 << 20));
    EXPECT_STREQ(ghttp_get_header(r.get(), "Content-Type"),
                 "application/octet-stream");

    kavo::HttpRequestPtr missing =
        request(server_->url("/missing.xml", tls), ctx.get());
    ASSERT_EQ(ghttp_prepare(missing.get()), 0);
    EXPECT_EQ(drive(missing.get(), 5000).status, ghttp_done);
    EXPECT_EQ(ghttp_status_code(missing.get()), 404);
    EXPECT_STREQ(ghttp_reason_phrase(missing.get()), "Not Found");
  }
}

TEST_F(HttpClientLighttpdTest, PostFromAFileToAScript) {
  CtxPtr ctx = client_ctx(pki_->ca);
  const std::string data = pattern(200000);
  std::string path = dir_->file("post.bin");
  kavo::test::write_file(path, data);
  for (bool tls : {false, true}) {
    // Opened anew in each round, since an upload leaves the stream at its end.
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    kavo::HttpRequestPtr r =
        request(server_->url("/echo.py", tls), ctx.get(), ghttp_type_post);
    ASSERT_EQ(ghttp_set_header(r.get(), "X-Test", "header-through"), 0);
    ASSERT_EQ(ghttp_set_body_file(r.get(), f, data.size()), 0);
    ASSERT_EQ(ghttp_prepare(r.get()), 0);
    Outcome o = drive(r.get(), 10000);
    fclose(f);
    EXPECT_EQ(o.status, ghttp_done) << o.error;
    EXPECT_EQ(o.body, std::to_string(data.size()) + " " + sha256_hex(data) +
                          " header-through");
  }
}

TEST_F(HttpClientLighttpdTest, AnUntrustedServerFailsTheHandshake) {
  // This CA has the same name but another key, so the server's certificate cannot be verified
  // against it.
  CtxPtr ctx = client_ctx(other_->ca);
  Outcome o = fetch(server_->url("/answer.xml", true), ctx.get());
  EXPECT_EQ(o.status, ghttp_error);
  // OpenSSL's general reason comes first, and the detail of the certificate check follows in
  // brackets; its wording is left open.
  EXPECT_EQ(o.error.rfind("TLS handshake failed: certificate verify failed", 0),
            0u)
      << o.error;
  EXPECT_NE(o.error.find("(certificate check: "), std::string::npos) << o.error;
}

}  // namespace
