/*
 * Drives the adapter transport's C interface from stored settings to the wire: a producer's peer
 * type and certificates read from the configuration tree, downloads, SOAP queries read whole or in
 * chunks, multipart query files and file uploads. The fixture starts its web servers and issues
 * its certificates once for the suite, and puts the client certificate and key into the tree
 * before each test. A test writes a producer branch, loads it as an APO, then either makes a
 * request with it directly or builds a query on it, which is sent first and read afterwards.
 * Failures are judged by the OpenSSL error queue, so leftovers have to be cleared before the call
 * under test and the queue read before anything else adds to it.
 */
#include "proxylib/transport/adapter.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <fcntl.h>

#include <regex.h>
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/dynwarning.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/soap_reader.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "tests/proxylib/transport/tls_pki.h"
#include "tests/proxylib/transport/web_servers.h"
#include "tests/support/directory.h"
#include "tests/support/nstest.h"
#include "tests/support/password_tree.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::pattern;

using kavo::test::CertPtr;
using kavo::test::TestPki;

// The fixture's constructor hands this to PasswordTreeTest. It has to differ from "other", the
// wrong password that TheClientKeyIsStoredUnderTheMasterPassword writes a key under.
constexpr const char *kPassword = "master secret";

// The text of the newest queued reason, and the whole queue's text.
std::string newest_reason() {
  // Peeking leaves the entry in place, so a test can still print queue_text() after this. A code
  // without a registered text gives "" here, which fails a comparison with an expected reason
  // instead of crashing on null.
  unsigned long e = ERR_peek_last_error();
  const char *r = ERR_reason_error_string(e);
  return r ? r : "";
}
// Entries come out as reason[data] with a blank after each, for instance "invalid protocol[ftp] ".
// Tests search for the bracketed data, so the brackets are part of what they rely on.
std::string queue_text() {
  std::string out;
  for (const auto &e : kavo::err::snapshot()) {
    const char *r = ERR_reason_error_string(e.code);
    out += std::string(r ? r : "?") + "[" + e.data + "] ";
  }
  return out;
}

std::string request_xml() {
  return kavo::test::read_file(kavo::test::source_dir() +
                               "/tests/proxylib/soap/fixtures/"
                               "newer_request.xml");
}

// The two strings are copies that the message takes over; nothing in the tests frees them. Passing
// another xml changes the text that is sent while the receiver stays "demo".
kavo::SoapPtr soap_request(const std::string &xml = request_xml()) {
  kavo::SoapPtr m(SOAPM_new(0));
  m->xml = OPENSSL_strdup(xml.c_str());
  m->receiver = OPENSSL_strdup("demo");
  return m;
}

// Every adapter test has a top directory with a configuration tree and a
// master password in the slot; the servers live for the whole suite.
class AdapterTest : public kavo::test::PasswordTreeTest {
 protected:
  AdapterTest() : PasswordTreeTest(kPassword) {}

  // Order matters here: the PEM files must be on disk before expired_peer_ is given their paths,
  // and web_dir_ must exist before the server that is set up in it. The certificates are released
  // from their smart pointers and belong to the fixture until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new kavo::test::TempDir;
    TestPki &pki = TestPki::get();
    server_cert_ = pki.issue("localhost").release();
    client_cert_ = pki.issue("security-server").release();
    kavo::test::write_file(dir_->file("server.pem"),
                           kavo::test::pem_of(server_cert_));
    kavo::test::write_file(dir_->file("key.pem"),
                           kavo::test::pem_of(pki.org_key()));
    // A certificate of the same CA whose validity ended an hour ago.
    CertPtr expired = pki.issue("localhost");
    // Both offsets are seconds from now, so the certificate was valid from two hours ago until one
    // hour ago.
    X509_gmtime_adj(X509_getm_notBefore(expired.get()), -7200);
    X509_gmtime_adj(X509_getm_notAfter(expired.get()), -3600);
    // The signature covers the validity dates, so it has to be made again after they change.
    // Without this the certificate would be broken as well as expired, and the noauth case would
    // no longer be about expiry.
    X509_sign(expired.get(), pki.ca_key(), EVP_sha256());
    kavo::test::write_file(dir_->file("expired.pem"),
                           kavo::test::pem_of(expired.get()));
    // The peer without certificate files is used over plain HTTP; the one with the expired
    // certificate is asked for https URLs.
    peer_ = new kavo::test::HttpPeer;
    expired_peer_ = new kavo::test::HttpPeer(dir_->file("expired.pem"),
                                             dir_->file("key.pem"));
    web_dir_ = new kavo::test::TempDir;
    // Unlike HttpPeer, this server gets the PEM text itself and not file names. It serves the same
    // files over HTTP and HTTPS, and the second argument of url() picks which.
    web_ = new kavo::test::Lighttpd(*web_dir_, kavo::test::pem_of(server_cert_),
                                    kavo::test::pem_of(pki.org_key()));
    kavo::test::write_file(web_->www() + "/answer.xml", request_xml());
    kavo::test::write_file(
        web_->www() + "/parts.py",
        kavo::test::read_file(kavo::test::source_dir() +
                              "/tests/proxylib/transport/adapter_parts.py"));
  }
  // Each server goes before the directory it was set up from: web_ before web_dir_, and
  // expired_peer_ before dir_, which holds its certificate and key files.
  static void TearDownTestSuite() {
    delete web_;
    delete web_dir_;
    delete expired_peer_;
    delete peer_;
    X509_free(server_cert_);
    X509_free(client_cert_);
    delete dir_;
  }

  void SetUp() override {
    // An ASSERT inside open_tree() returns from that function alone, so its failure has to be
    // checked here or the writes below would run on a tree that did not open.
    ASSERT_NO_FATAL_FAILURE(open_tree());
    ASSERT_TRUE(KTREE_createBranch(tree(), "proxy"));
    ASSERT_TRUE(KTREE_writeCert(tree(), "proxy/intcert", client_cert_));
    ASSERT_TRUE(
        KTREE_writeEncKey(tree(), "proxy/intkey", TestPki::get().org_key()));
    // Drops whatever the setup calls queued, so that a test's first look at the queue is not about
    // them.
    ERR_clear_error();
  }
  // The producer's branch with peertype (null: none) and trusted certs.
  void producer(const std::string &name, const char *peertype,
                std::initializer_list<X509 *> trusted = {}) {
    // The ASSERTs below leave this helper but not the test that called it, so after a failed write
    // the test goes on and reports further failures.
    std::string branch = std::string(APO_PRODUCERS_BRANCH) + "/" + name;
    ASSERT_TRUE(KTREE_createBranch(tree(), branch.c_str()));
    if (peertype) {
      ASSERT_TRUE(
          KTREE_writeString(tree(), (branch + "/peertype").c_str(), peertype));
    }
    // Without certificates the https_certs branch is not even created. An https producer still
    // loads in that state, as ProtocolTypes shows, so a missing list is no error when the settings
    // are read.
    if (trusted.size() == 0) {
      return;
    }
    ASSERT_TRUE(KTREE_createBranch(tree(), (branch + "/https_certs").c_str()));
    int i = 0;
    // Entries are numbered from zero: two certificates become https_certs/c0 and https_certs/c1.
    for (X509 *cert : trusted)
      ASSERT_TRUE(KTREE_writeCert(
          tree(), (branch + "/https_certs/c" + std::to_string(i++)).c_str(),
          cert));
  }
  // A refused producer shows as an empty pointer, with the reason in the error queue; callers test
  // the pointer before using it.
  kavo::ApoPtr apo(const char *name) {
    return kavo::ApoPtr(APO_new(root().c_str(), name, nullptr));
  }

  // These outlive the single test, so files written below dir_ or the server's document root are
  // still there for the tests that follow, unless the test removes them.
  static kavo::test::TempDir *dir_;
  static kavo::test::TempDir *web_dir_;
  static X509 *server_cert_;
  static X509 *client_cert_;
  static kavo::test::HttpPeer *peer_;
  static kavo::test::HttpPeer *expired_peer_;
  static kavo::test::Lighttpd *web_;
};

kavo::test::TempDir *AdapterTest::dir_;
kavo::test::TempDir *AdapterTest::web_dir_;
X509 *AdapterTest::server_cert_;
X509 *AdapterTest::client_cert_;
kavo::test::HttpPeer *AdapterTest::peer_;
kavo::test::HttpPeer *AdapterTest::expired_peer_;
kavo::test::Lighttpd *AdapterTest::web_;

// ---- settings ---------------------------------------------------------------

TEST_F(AdapterTest, ProtocolTypes) {
  // No peertype at all means HTTP. "HTTPS" shows that case is ignored, while the second blank in
  // "https  noauth" is enough to be refused, so the value is not split into words or trimmed
  // inside.
  struct Case {
    const char *peertype;
    int type;  // -1: refused
  } cases[] = {
      {nullptr, APO_PROTOCOL_HTTP},
      {"http", APO_PROTOCOL_HTTP},
      {"HTTPS", APO_PROTOCOL_HTTPS},
      {"https noauth", APO_PROTOCOL_HTTPS_NOAUTH},
      {"https  noauth", -1},
      {"ftp", -1},
  };
  int n = 0;
  for (const auto &c : cases) {
    // All cases share one tree, so each gets a branch of its own, p0 to p5.
    std::string name = std::string("p").append(std::to_string(n++));
    producer(name, c.peertype);
    // The writes in producer() must not leave anything that newest_reason() could mistake for the
    // outcome of APO_new.
    ERR_clear_error();
    kavo::ApoPtr a = apo(name.c_str());
    if (c.type < 0) {
      // Just the cases with a non-null peertype are refused, which is why it can be printed and
      // appended here without a check.
      EXPECT_FALSE(a) << c.peertype;
      EXPECT_EQ(newest_reason(), "invalid protocol");
      // The refused value is reported as the error's data, so "ftp" must turn up in the queue's
      // text as "[ftp]".
      std::string bracketed = std::string("[").append(c.peertype).append("]");
      EXPECT_NE(queue_text().find(bracketed), std::string::npos)
          << queue_text();
      continue;
    }
    ASSERT_TRUE(a) << queue_text();
    EXPECT_EQ(APO_getProtocolType(a.get()), c.type);
    // Both https kinds carry an SSL context, with or without authentication, and plain HTTP has
    // none. The comparison checks both directions at once.
    EXPECT_EQ(APO_peekSSLContext(a.get()) != nullptr,
              c.type != APO_PROTOCOL_HTTP);
  }
}

TEST_F(AdapterTest, MissingPiecesAreRefused) {
  // Plain HTTP needs no client key at all.
  producer("plain", nullptr);
  // The key stays deleted for the rest of the test. The plain producer loads without it, and the
  // https producer at the end is refused because of it.
  ASSERT_TRUE(KTREE_deleteField(tree(), "proxy/intkey"));
  EXPECT_TRUE(apo("plain"));

  ERR_clear_error();
  EXPECT_FALSE(apo("nobody"));
  EXPECT_EQ(newest_reason(), "cannot read adapter certificates");
  ERR_clear_error();
  // Taken as a path, this name would lead out of the producers branch. It must get the same
  // refusal as a name that does not exist.
  EXPECT_FALSE(apo(".."));
  EXPECT_EQ(newest_reason(), "cannot read adapter certificates");

  producer("tls", "https");
  ERR_clear_error();
  EXPECT_FALSE(apo("tls"));
  EXPECT_EQ(newest_reason(), "cannot read internal key");
}

TEST_F(AdapterTest, TheClientKeyIsStoredUnderTheMasterPassword) {
  // SetUp has stored this same key through KTREE_writeEncKey. The two writes below replace it with
  // the identical key under no password and then a wrong one, so the protection is the one thing
  // that differs from a producer that loads.
  producer("tls", "https");
  // A key written without encryption is not taken...
  ASSERT_TRUE(KTREE_writeKey(tree(), "proxy/intkey", TestPki::get().org_key(),
                             nullptr));
  EXPECT_FALSE(apo("tls"));
  EXPECT_EQ(newest_reason(), "cannot read internal key");
  // ...nor one under another password.
  ASSERT_TRUE(KTREE_writeKey(tree(), "proxy/intkey", TestPki::get().org_key(),
                             "other"));
  ERR_clear_error();
  EXPECT_FALSE(apo("tls"));
  EXPECT_EQ(newest_reason(), "cannot read internal key");
}

TEST_F(AdapterTest, ReferencesKeepTheSettingsAlive) {
  producer("p", nullptr);
  // Held as a raw pointer and not through apo(), since the test releases the references by hand.
  APO *a = APO_new(root().c_str(), "p", nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(APO_ref(a), a);
  EXPECT_EQ(APO_ref(nullptr), nullptr);
  // References now: one from APO_new, one from APO_ref and one taken by the query. The two calls
  // of APO_free leave the query's, which goes when q is destroyed. Nothing is sent, so the address
  // is not contacted.
  kavo::ApoqPtr q(APOQ_new(a, "http://127.0.0.1:1/", 5, "p"));
  APO_free(a);
  APO_free(a);
  // The query's own reference is the last one.
  EXPECT_EQ(APO_getProtocolType(a), APO_PROTOCOL_HTTP);
}

// ---- downloads from a real web server ---------------------------------------

TEST_F(AdapterTest, DownloadsOverHttpAndHttps) {
  // The server's own certificate has to be in the list, or the https half of the loop would be
  // refused as untrusted.
  producer("tls", "https", {server_cert_});
  kavo::ApoPtr tls = apo("tls");
  ASSERT_TRUE(tls) << queue_text();
  producer("plain", "http");
  kavo::ApoPtr plain = apo("plain");
  for (bool https : {false, true}) {
    APO *a = https ? tls.get() : plain.get();
    GET_REQUEST get;
    get_request_init(&get, "answer.xml", 5);
    get.full_url = OPENSSL_strdup(web_->url("/answer.xml", https).c_str());
    ASSERT_EQ(APO_makeGetRequest(a, &get), 1) << queue_text();
    EXPECT_EQ(get.status, 200);
    // The stored data is not the bare body: a Content-type line and an empty line come first. The
    // length is taken from data_len, so the comparison does not depend on a terminating zero.
    EXPECT_EQ(std::string(get.data, get.data_len),
              "Content-type: text/xml\r\n\r\n" + request_xml());
    get_request_free(&get);

    get_request_init(&get, "missing.xml", 5);
    // A request starts out with status 500 before anything is sent, so a download that fails on
    // the way is left with an error status, as DownloadAnswers checks.
    EXPECT_EQ(get.status, 500);
    get.full_url = OPENSSL_strdup(web_->url("/missing.xml", https).c_str());
    // The result tells whether an HTTP answer came, not whether the file was found: a 404 gives 1,
    // with its status and phrase stored and no data.
    ASSERT_EQ(APO_makeGetRequest(a, &get), 1);
    EXPECT_EQ(get.status, 404);
    EXPECT_STREQ(get.reason_phrase, "Not Found");
    EXPECT_EQ(get.data, nullptr);
    get_request_free(&get);
  }
}

TEST_F(AdapterTest, DownloadAnswers) {
  producer("plain", "http");
  kavo::ApoPtr a = apo("plain");
  const std::string xml = "<?xml version=\"1.0\"?><answer>ok</answer>";
  // Result 1 stands for an answer whose status can be passed on, even a 503. A 200 without a body
  // has nothing to deliver and counts as a failure: result 0, and the status is 500 and not the
  // 200 that the peer sent.
  struct Case {
    const char *path;
    int timeout;
    int result;
    int status;
    const char *reason;  // the stored phrase, or the newest queued reason
    std::string data;
  } cases[] = {
      {"/untyped", 5, 1, 200, nullptr,
       "Content-type: application/unknown\r\n\r\n" + xml},
      {"/big?n=3", 5, 1, 200, nullptr,
       "Content-type: application/octet-stream\r\n\r\n" + pattern(3)},
      {"/empty-reason", 5, 1, 404, "", ""},
      {"/status?code=503&reason=Later", 5, 1, 503, "Later", ""},
      {"/status?code=200&reason=OK", 5, 0, 500, "response contained no data",
       ""},
      {"/stall", 1, 0, 500, "operation timed out", ""},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    GET_REQUEST get;
    get_request_init(&get, "f", c.timeout);
    get.full_url = OPENSSL_strdup(peer_->url(c.path).c_str());
    EXPECT_EQ(APO_makeGetRequest(a.get(), &get), c.result) << c.path;
    EXPECT_EQ(get.status, c.status) << c.path;
    // The expected reason lives in two places: after a failure it is the newest queued error,
    // after an answer it is the phrase stored in the request. A null reason in the table means
    // that the phrase is not checked.
    if (c.result == 0) {
      EXPECT_EQ(newest_reason(), c.reason) << c.path << ": " << queue_text();
    } else if (c.reason) {
      EXPECT_STREQ(get.reason_phrase, c.reason) << c.path;
    }
    // Answers other than the successful ones must leave no data, which is compared here as the
    // empty string.
    EXPECT_EQ(get.data ? std::string(get.data, get.data_len) : "", c.data)
        << c.path;
    get_request_free(&get);
  }
}

TEST_F(AdapterTest, OnlyListedCertificatesAreTrusted) {
  // For "https" the list decides, and being signed by the right CA is not enough. For "https
  // noauth" neither the list nor the dates count: both of those cases list a foreign certificate,
  // and the last one also meets an expired one.
  struct Case {
    const char *peertype;
    bool list_server;  // the server's own certificate is in the list
    bool expired_peer;
    bool ok;
  } cases[] = {
      {"https", true, false, true},
      // Signed by the same CA, but not byte for byte in the list.
      {"https", false, false, false},
      {"https noauth", false, false, true},
      {"https noauth", false, true, true},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string name = std::string("p").append(std::to_string(n++));
    // Has the same CA and host name as the server's certificate, so it differs in nothing that a
    // check by name or by issuer would notice. A refusal can then come just from comparing the
    // certificates themselves.
    CertPtr other = TestPki::get().issue("localhost");
    producer(name, c.peertype, {c.list_server ? server_cert_ : other.get()});
    kavo::ApoPtr a = apo(name.c_str());
    ASSERT_TRUE(a) << queue_text();
    GET_REQUEST get;
    get_request_init(&get, "x", 5);
    std::string url = c.expired_peer ? expired_peer_->url("/cl", true)
                                     : web_->url("/answer.xml", true);
    get.full_url = OPENSSL_strdup(url.c_str());
    ERR_clear_error();
    EXPECT_EQ(APO_makeGetRequest(a.get(), &get), c.ok ? 1 : 0) << name;
    if (!c.ok) {
      // The failure leaves more than one entry, the general one and the cause, so both are looked
      // for in the whole queue and not at its top.
      std::string q = queue_text();
      EXPECT_NE(q.find("request to datastore failed"), std::string::npos) << q;
      EXPECT_NE(q.find("certificate not trusted"), std::string::npos) << q;
    } else {
      EXPECT_EQ(get.status, 200) << queue_text();
    }
    get_request_free(&get);
  }
}

// ---- SOAP queries -----------------------------------------------------------

class SpyneAdapter {
 public:
  // The first line that the script prints is its port, and it goes into the URL as it stands.
  // Reading it also makes the constructor wait until the script has got that far.
  SpyneAdapter() {
    std::string line = process_.start_and_read_line(
        {"/usr/bin/python3", kavo::test::source_dir() +
                                 "/tests/proxylib/transport/spyne_adapter.py"});
    url_ = "http://127.0.0.1:" + line + "/";
  }
  const std::string &url() const { return url_; }

 private:
  kavo::test::ChildProcess process_;
  std::string url_;
};

TEST_F(AdapterTest, ASimpleQueryToASoapService) {
  // The answer comes from a separate Python process, where the tests below use the canned replies
  // of HttpPeer. The object must stay in scope until the answer has been read.
  SpyneAdapter spyne;
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  kavo::SoapPtr request = soap_request();
  kavo::SoapPtr answer(
      APO_makeSimpleQuery(a.get(), spyne.url().c_str(), request.get(), 10, 0));
  ASSERT_TRUE(answer) << queue_text();
  EXPECT_TRUE(SOAPM_isResponse(answer.get()));
  EXPECT_STREQ(answer->query_id, "q-3");
  EXPECT_STREQ(answer->query_name, "demo.lookup.v1");
  EXPECT_NE(std::string(answer->xml).find("Jane Doe"), std::string::npos);
}

// The peer's headers pass but for those that frame, route or change how
// the body is read: the body's type is always the one of the XML we send.
TEST_F(AdapterTest, HeadersReachingTheAdapter) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  std::string latin1 = request_xml();
  // The 5 is the length of "utf-8". The fixture has to spell the name in lower case: if it is not
  // found, replace() throws std::out_of_range.
  latin1.replace(latin1.find("utf-8"), 5, "iso-8859-1");
  // The value in forwarded ends with a comma and a blank, so that it can be spliced into the list
  // below, and is empty if nothing passes. The charset's quotes are escaped twice because the
  // echoed headers are compared as JSON text, where a quote is written with a backslash.
  struct Case {
    std::vector<std::pair<const char *, const char *>> in;
    std::string xml;
    std::string forwarded;  // the listed pairs before the Content-Type
    std::string content_type;
  } cases[] = {
      {{}, request_xml(), "", "text/xml; charset=\\\"UTF-8\\\""},
      {{{"content-type", "multipart/related; boundary=\"zz\""},
        {"X-Trace", "t1"},
        {"Content-Transfer-Encoding", "base64"},
        {"Content-Encoding", "gzip"},
        {"Connection", "keep-alive"},
        {"Transfer-Encoding", "chunked"},
        {"Host", "elsewhere"},
        {"Proxy-Authorization", "secret"},
        {"Status", "200"}},
       request_xml(),
       "[\"X-Trace\", \"t1\"], ",
       "text/xml; charset=\\\"UTF-8\\\""},
      {{{"Content-Type", "text/xml; charset=utf-8"}},
       latin1,
       "",
       "text/xml; charset=\\\"ISO-8859-1\\\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content_type);
    kavo::HttphcPtr hc(HTTPHC_new());
    for (const auto &[name, value] : c.in)
      ASSERT_TRUE(HTTPHC_addHeader(hc.get(), name, value));
    kavo::ApoqPtr q(APOQ_new(a.get(), peer_->url("/echo").c_str(), 5, "demo"));
    kavo::SoapPtr request(SOAPM_newFromXml(c.xml.data(), c.xml.size()));
    ASSERT_TRUE(request) << queue_text();
    ASSERT_TRUE(APOQ_sendSimpleRequest(q.get(), request.get(), hc.get()));
    ASSERT_STREQ(APOQ_getMimeContentType(q.get()), "application/json");
    std::string body;
    char buf[4096];
    // Ends on zero as well as on an error; a body cut short by an error then fails the comparison
    // below.
    for (int n; (n = APOQ_readChunk(q.get(), buf, sizeof buf)) > 0;)
      body.append(buf, n);
    std::string port = std::to_string(peer_->port());
    // The whole list is compared, from the first bracket to the last, so a header that is added,
    // dropped or moved fails the test. Content-Length is measured on request->xml, the message's
    // own text, and not on the case's input.
    std::string headers =
        "[[\"Host\", \"127.0.0.1:" + port + "\"], " + c.forwarded +
        "[\"Content-Type\", \"" + c.content_type +
        "\"], [\"SOAPAction\", \"\"], [\"Content-Length\", \"" +
        std::to_string(strlen(request->xml)) +
        "\"], [\"Connection\", \"close\"]]";
    EXPECT_NE(body.find("\"headers\": " + headers), std::string::npos) << body;
    // Position 0 means that the echo starts with this text, so method, target and version are
    // checked together.
    EXPECT_EQ(body.find("{\"method\": \"POST\", \"target\": \"/echo\", "
                        "\"version\": \"HTTP/1.1\""),
              0u)
        << body;
  }
}

// The producer side reads the Content-Type first and then, for a plain
// SOAP answer, the whole answer: the body must survive an answer that was
// already complete when its headers were read.
// An answer of any size below the answer limit is read, one with a value
// above libxml2's own cap on a text node (10 MB) too.
TEST_F(AdapterTest, AnAnswerReadWholeAfterItsContentType) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  std::string large = request_xml();
  // 12 << 20 is 12582912 digits in place of the fixture's eight, more than libxml2's 10000000 and
  // still well below the 64 MiB answer limit.
  large.replace(large.find("11223344"), 8, std::string(12 << 20, '7'));
  struct Case {
    // The temporaries from request_xml() live as long as the array, because brace initialization
    // of an aggregate extends them to its reference members. Giving Case a constructor would end
    // that and leave the references dangling.
    const char *path;
    const std::string &xml;
  } cases[] = {{"/mirror", request_xml()},
               {"/mirror?gap=0.2", request_xml()},
               {"/mirror", large}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + (" " + std::to_string(c.xml.size())));
    ERR_clear_error();
    kavo::ApoqPtr q(APOQ_new(a.get(), peer_->url(c.path).c_str(), 20, "demo"));
    kavo::SoapPtr request = soap_request(c.xml);
    ASSERT_TRUE(APOQ_sendSimpleRequest(q.get(), request.get(), nullptr));
    // This read comes before the response is read, and that order is the point of the test.
    // Swapping the two would no longer show that body bytes which arrive along with the headers
    // are kept.
    EXPECT_STREQ(APOQ_getMimeContentType(q.get()), "text/xml");
    kavo::SoapPtr answer(APOQ_readSimpleResponse(q.get(), 0));
    ASSERT_TRUE(answer) << queue_text();
    // What the adapter got, and so sent back, is the request's XML text.
    EXPECT_TRUE(answer->xml == c.xml);
  }
}

TEST_F(AdapterTest, BadAnswersToASimpleQuery) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  // One byte over the limit, the smallest body that has to be refused.
  const std::string huge =
      "/huge?n=" + std::to_string(APO_SIMPLE_RESPONSE_LIMIT + 1);
  struct Case {
    std::string path;
    int timeout;
    const char *reason;
    const char *data;  // in the queue's text
  } cases[] = {
      {"/html", 5, "invalid content type from datastore",
       "[text/html; charset=utf-8]"},
      {"/empty", 5, "response contained no data", nullptr},
      {"/cut", 5, "request to datastore failed", "connection closed"},
      {"/twotypes", 5, "request to datastore failed", "more than one"},
      // 64 MiB must arrive before the cap trips, even on a loaded machine.
      {huge, 60, "request to datastore failed", "answer body exceeds"},
      {"/stall", 1, "operation timed out", nullptr},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    kavo::ApoqPtr q(
        APOQ_new(a.get(), peer_->url(c.path).c_str(), c.timeout, nullptr));
    kavo::SoapPtr request = soap_request();
    // Sending succeeds for every one of these answers; the trouble shows when the response is
    // read.
    ASSERT_TRUE(APOQ_sendSimpleRequest(q.get(), request.get(), nullptr));
    // The wrapper frees an answer that should not have come, so a failing case does not leak as
    // well.
    EXPECT_FALSE(kavo::SoapPtr(APOQ_readSimpleResponse(q.get(), 0))) << c.path;
    EXPECT_EQ(newest_reason(), c.reason) << c.path << ": " << queue_text();
    if (c.data) {
      EXPECT_NE(queue_text().find(c.data), std::string::npos)
          << c.path << ": " << queue_text();
    }
  }
}

// An answer that is not text/xml raises one alert, with the error queue,
// when the query names its producer; the queue is left for the caller.
TEST_F(AdapterTest, AnAnswerOfAnotherTypeRaisesOneAlert) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  kavo::test::expect_in_namespaces([&] {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.install());
    LOG_setup("adaptertest", 0, LOG_USER);
    // Started inside the callback and not taken from the suite, so that it runs in the same
    // namespaces as the query that talks to it.
    kavo::test::HttpPeer peer;
    // The flag does not decide whether something is logged: with a producer's name one line
    // appears for 1 and for 0, and just the text differs. Without a name there is no line even
    // with the flag set.
    struct Case {
      const char *producer;
      int alert;
      bool logged;
    } cases[] = {{"demo", 1, true}, {"demo", 0, true}, {nullptr, 1, false}};
    for (const auto &c : cases) {
      ERR_clear_error();
      kavo::ApoqPtr q(
          APOQ_new(a.get(), peer.url("/html").c_str(), 5, c.producer));
      kavo::SoapPtr request = soap_request();
      ASSERT_TRUE(APOQ_sendSimpleRequest(q.get(), request.get(), nullptr));
      EXPECT_FALSE(kavo::SoapPtr(APOQ_readSimpleResponse(q.get(), c.alert)));
      // Checked after the response call has logged, so it also shows that logging did not use up
      // the error queue.
      EXPECT_EQ(newest_reason(), "invalid content type from datastore");
      // Has to be taken in every round: the second case expects exactly one line, which fails if
      // the first case's line is still there.
      auto lines = log.take();
      if (!c.logged) {
        EXPECT_TRUE(lines.empty());
        continue;
      }
      // Fatal, because lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].severity, LOG_ALERT);
      const std::string &text = lines[0].message;
      EXPECT_NE(text.find("message: Invalid response from adapter ("),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("invalid content type from datastore"),
                std::string::npos)
          << text;
      // The producer is named as its own party only with the alert flag.
      EXPECT_EQ(text.find("demo") != std::string::npos, c.alert != 0) << text;
    }
  });
}

TEST_F(AdapterTest, AWaitLimitInPlaceOfADeadline) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  struct Case {
    const char *path;
    int result;  // bytes, or -1
  } cases[] = {
      {"/drip?n=3&gap=0.3", 3},
      {"/stall", -1},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    kavo::ApoqPtr q(APOQ_new(a.get(), peer_->url(c.path).c_str(), 0, nullptr));
    // Takes the place of the 0 given to APOQ_new: -1 sets no overall deadline, and 1 is the number
    // of seconds that a single wait may last. The gaps of 0.3 seconds stay below that, while the
    // stalled peer runs into it.
    APOQ_setTimeouts(q.get(), -1, 1);
    kavo::SoapPtr request = soap_request();
    ASSERT_TRUE(APOQ_sendSimpleRequest(q.get(), request.get(), nullptr));
    // The stalling peer sends no Content-Type: only the headers matter.
    APOQ_getMimeContentType(q.get());
    // Drops what reading the headers has queued, so the timeout checked below must have been
    // reported by APOQ_readChunk itself.
    ERR_clear_error();
    char buf[16];
    int total = 0;
    int n;
    while ((n = APOQ_readChunk(q.get(), buf, sizeof buf)) > 0) total += n;
    // Any negative return counts as -1, whatever was read before it.
    EXPECT_EQ(n < 0 ? -1 : total, c.result) << c.path;
    if (c.result < 0) {
      EXPECT_EQ(newest_reason(), "operation timed out");
    }
  }
}

TEST_F(AdapterTest, AQueryWithoutDeadlineEndsWhenWoken) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  // The descriptor belongs to the test, which closes it at the end; the query is merely told about
  // it.
  int wake = DLSOCKET_newWakeup();
  ASSERT_GE(wake, 0);
  kavo::ApoqPtr q(APOQ_new(a.get(), peer_->url("/stall").c_str(), -1, nullptr));
  APOQ_setWakeup(q.get(), wake);
  kavo::SoapPtr request = soap_request();
  ASSERT_TRUE(APOQ_sendSimpleRequest(q.get(), request.get(), nullptr));
  // The delay gives the main thread time to be waiting in the read, so the wake-up interrupts a
  // wait already under way. The look-up test below covers one that fires beforehand.
  std::thread stopper([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DLSOCKET_fireWakeup(wake);
  });
  auto start = std::chrono::steady_clock::now();
  // From the start of the thread to join() a check must not be fatal: an ASSERT would return with
  // the thread still joinable, and its destructor would then terminate the process.
  EXPECT_FALSE(kavo::SoapPtr(APOQ_readSimpleResponse(q.get(), 0)));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Being woken is reported as the system error ECANCELED and not as "operation timed out", which
  // lets a caller tell a stop from a slow peer.
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_SYS);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), ECANCELED);
  close(wake);
}

// The adapter's host name is looked up within the query's deadline and
// wake-up, even when the DNS server never answers.
TEST_F(AdapterTest, AHostNameLookUpKeepsTheDeadlineAndTheWakeUp) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  const std::string url = "http://silent.test/soap";
  kavo::test::expect_in_namespaces([&] {
    kavo::test::ScriptedDnsServer dns(dir_->path(),
                                      R"({"silent.test": {"silent": true}})");
    // The resolver would give up long after the deadline.
    std::string resolv = dir_->file("patient-resolv.conf");
    kavo::test::write_file(
        resolv, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    // The name server above is reached through this file, so it has to be in place before the
    // first query looks up the host.
    ASSERT_TRUE(kavo::test::bind_over(resolv, "/etc/resolv.conf"));
    kavo::SoapPtr request = soap_request();

    auto start = std::chrono::steady_clock::now();
    kavo::ApoqPtr timed(APOQ_new(a.get(), url.c_str(), 1, nullptr));
    // The send reports success although the name cannot be resolved; the failure surfaces when the
    // response is read.
    ASSERT_TRUE(APOQ_sendSimpleRequest(timed.get(), request.get(), nullptr))
        << queue_text();
    EXPECT_FALSE(kavo::SoapPtr(APOQ_readSimpleResponse(timed.get(), 0)));
    // Three seconds leave room for a slow machine above the one-second deadline, yet are far below
    // the resolver's own 30, so the limit that ended the look-up is clear.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(3));
    EXPECT_EQ(newest_reason(), "operation timed out") << queue_text();
    timed.reset();

    ERR_clear_error();
    int wake = DLSOCKET_newWakeup();
    ASSERT_GE(wake, 0);
    kavo::ApoqPtr woken(APOQ_new(a.get(), url.c_str(), -1, nullptr));
    APOQ_setWakeup(woken.get(), wake);
    ASSERT_TRUE(APOQ_sendSimpleRequest(woken.get(), request.get(), nullptr));
    // Fired before the read starts, so no second thread is needed: the signal has to stay pending
    // until the query looks at it.
    DLSOCKET_fireWakeup(wake);
    EXPECT_FALSE(kavo::SoapPtr(APOQ_readSimpleResponse(woken.get(), 0)));
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_SYS);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), ECANCELED);
    woken.reset();
    close(wake);
  });
}

TEST_F(AdapterTest, AStreamedAnswerInPieces) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  const size_t size = 300000;
  kavo::ApoqPtr q(APOQ_new(
      a.get(), peer_->url("/multipart?n=" + std::to_string(size)).c_str(), 5,
      "demo"));
  kavo::SoapPtr request = soap_request();
  ASSERT_TRUE(APOQ_sendSimpleRequest(q.get(), request.get(), nullptr));
  EXPECT_STREQ(APOQ_getMimeContentType(q.get()),
               "multipart/related; boundary=\"b1\"");
  std::string body;
  // With this buffer the 300000 bytes come as 73 full pieces, 299008 bytes, and a last one of 992.
  char buf[4096];
  int n;
  while ((n = APOQ_readChunk(q.get(), buf, sizeof buf)) > 0) {
    body.append(buf, n);
    // Every piece but the last fills the buffer.
    if (body.size() < size) {
      EXPECT_EQ(n, int(sizeof buf));
    }
  }
  EXPECT_EQ(n, 0);
  // A plain truth check, so that a mismatch does not print 300000 bytes twice.
  EXPECT_TRUE(body == pattern(size));
  // Reading on after the end gives 0 again and no error.
  EXPECT_EQ(APOQ_readChunk(q.get(), buf, sizeof buf), 0);
}

// ---- query files ------------------------------------------------------------

FILE *query_file(const std::string &text) {
  // The stream is left at its end and not rewound, so the send has to go back to the start by
  // itself. The caller closes it, which also removes the temporary file.
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  return f;
}

TEST_F(AdapterTest, AMultipartQueryReachesTheServerWhole) {
  producer("tls", "https", {server_cert_});
  kavo::ApoPtr a = apo("tls");
  const std::string attachment = pattern(70000);
  // The boundary b0 is written out here and has to match the one in each head below. The head is
  // kept apart so that the same body can follow different header lines.
  const std::string body =
      "--b0\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-ID: "
      "<soap>\r\n\r\n" +
      request_xml() +
      "\r\n--b0\r\nContent-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: binary\r\nContent-ID: <a1>\r\n\r\n" +
      attachment + "\r\n--b0--\r\n";
  // In the folded case the line break disappears and the tab stays, so the server sees one header
  // line with a tab before boundary.
  struct Head {
    const char *why;
    std::string text;
    std::string type;  // as the server sees it
  } heads[] = {
      {"the header folded onto a line that starts with a tab",
       "Content-Type: multipart/related; type=\"text/xml\";\r\n"
       "\tboundary=\"b0\"\r\n\r\n",
       "multipart/related; type=\"text/xml\";\tboundary=\"b0\""},
      // The head the SwA sender and receiver write.
      {"a MIME-Version line before the Content-Type",
       "MIME-Version: 1.0\r\nContent-Type: multipart/related; "
       "boundary=\"b0\"\r\n\r\n",
       "multipart/related; boundary=\"b0\""},
  };
  for (const auto &head : heads) {
    SCOPED_TRACE(head.why);
    FILE *f = query_file(head.text + body);
    kavo::ApoqPtr q(
        APOQ_new(a.get(), web_->url("/parts.py", true).c_str(), 10, "tls"));
    // The query does not take over the stream; the test closes it after the answer has been read.
    ASSERT_TRUE(APOQ_sendMultipartRequest(q.get(), f, nullptr)) << queue_text();
    ASSERT_NE(APOQ_getMimeContentType(q.get()), nullptr) << queue_text();
    std::string report;
    char buf[4096];
    for (int n; (n = APOQ_readChunk(q.get(), buf, sizeof buf)) > 0;)
      report.append(buf, n);
    fclose(f);
    // The script lists the type, an empty SOAPAction and then each part with its type, ID and
    // size, so the last expected line ends in 70000. Sizes alone would not show changed bytes; the
    // word "intact" is looked for in the whole report.
    std::string expected = "type " + head.type +
                           "\n"
                           "soapaction \n"
                           "part text/xml <soap> " +
                           std::to_string(request_xml().size()) +
                           "\n"
                           "part application/octet-stream <a1> " +
                           std::to_string(attachment.size()) + "\n";
    EXPECT_EQ(report.substr(0, expected.size()), expected) << report;
    EXPECT_NE(report.find("intact"), std::string::npos) << report;
  }
}

TEST_F(AdapterTest, BrokenQueryFiles) {
  producer("demo", nullptr);
  kavo::ApoPtr a = apo("demo");
  // A head may hold one Content-Type, with a MIME-Version before it, and must end in an empty
  // line. Another header is "invalid" as long as no Content-Type has come and "too many" after
  // one. A line that starts with a tab needs a line before it to continue, and the long header
  // line has 1114 characters.
  struct Case {
    std::string text;
    const char *reason;
  } cases[] = {
      {"Content-Type: multipart/related\r\n", "premature end of query file"},
      {"", "premature end of query file"},
      {"Content-Type: " + std::string(1100, 'x') + "\r\n\r\nbody",
       "query file header line too long"},
      {"\tboundary=x\r\n\r\nbody", "invalid headers in query file"},
      {"Content-Type: a/b\r\nX-Other: 1\r\n\r\nbody",
       "too many headers in query file"},
      {"X-Other: 1\r\n\r\nbody", "invalid headers in query file"},
      {"MIME-Version: 1.0\r\n\r\nbody", "invalid headers in query file"},
      {"MIME-Version: 1.0\r\nContent-Type: a/b\r\nX-Other: 1\r\n\r\nbody",
       "too many headers in query file"},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    FILE *f = query_file(c.text);
    kavo::ApoqPtr q(APOQ_new(a.get(), peer_->url("/echo").c_str(), 5, nullptr));
    // A bad file is refused by the send itself, unlike the bad answers above, which show when the
    // response is read.
    EXPECT_FALSE(APOQ_sendMultipartRequest(q.get(), f, nullptr));
    EXPECT_EQ(newest_reason(), c.reason) << c.text.substr(0, 40);
    fclose(f);
  }
}

// ---- uploads ----------------------------------------------------------------

// Whether the queue holds the system error e.
bool queued_system_error(int e) {
  // The whole queue is searched because an upload puts its own "uploading file failed" on top of
  // the system error that caused it.
  for (const auto &entry : kavo::err::snapshot())
    if (ERR_GET_LIB(entry.code) == ERR_LIB_SYS &&
        ERR_GET_REASON(entry.code) == e)
      return true;
  return false;
}

// Whether the whole text matches the extended regular expression; groups
// (when given) receives the whole match and every subexpression.
bool full_match(const std::string &text, const std::string &pattern,
                std::vector<std::string> *groups = nullptr) {
  regex_t re;
  // The added parentheses keep both anchors around the whole pattern even if it contains
  // alternatives, and make group 1 the complete match. A pattern that does not compile counts as
  // no match.
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0)
    return false;
  regmatch_t m[8];
  bool ok = regexec(&re, text.c_str(), 8, m, 0) == 0;
  regfree(&re);
  // Starting at 1 puts the complete match into groups[0] and the pattern's own first group into
  // groups[1]. There is room for seven in all, and the loop stops at the first group that took no
  // part in the match.
  for (size_t i = 1; ok && groups && i < 8 && m[i].rm_so >= 0; ++i)
    groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
  return ok;
}

// The value of the report line "<key> <value>", or "".
std::string line_value(const std::string &report, const std::string &key) {
  // A key counts at the very start or right after a line break, so "name" is not found inside
  // "filename". In "method PUT\nname a\n" the first search for "name " gives 11, not 0, so the
  // second finds the line break at 10; the value starts after the next blank and is "a". A missing
  // key and an empty value both give "".
  size_t at = report.find(key + " ");
  if (at != 0) at = report.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  at = report.find(' ', at) + 1;
  return report.substr(at, report.find('\n', at) - at);
}

// The pattern an upload's name must match: host, modification time,
// current seconds (a group) and microseconds.
std::string upload_name_pattern(const std::string &mtime) {
  char host[256] = "";
  gethostname(host, sizeof host);
  std::string escaped;
  for (const char *c = host; *c; ++c) {
    // Other characters go into brackets so that they lose their meaning in the expression:
    // "web-1.lan" becomes "web[-]1[.]lan".
    if (isalnum(static_cast<unsigned char>(*c)))
      escaped += *c;
    else
      escaped.append("[").append(1, *c).append("]");
  }
  // The seconds are the single group in here. UploadNames counts groups by position, so adding
  // another would shift its indexes.
  return escaped + "-" + mtime + "-([0-9]+)-[0-9]{1,6}";
}

TEST_F(AdapterTest, UploadNames) {
  // Copied, because setenv may invalidate what getenv returned. The flag is needed as well, since
  // an empty TZ and an unset one have to be restored differently.
  std::string saved_tz = getenv("TZ") ? getenv("TZ") : "";
  bool had_tz = getenv("TZ") != nullptr;
  // The modification time enters the name as local time, so the zone is fixed to make 1700000000
  // come out as 20231114-221320.
  setenv("TZ", "UTC", 1);
  tzset();
  struct stat status {};
  status.st_mtime = 1700000000;  // 2023-11-14 22:13:20 UTC
  const std::string name = upload_name_pattern("20231114-221320");
  // Every %f is replaced, and a percent sign has no escape: in "%%f" the first sign stays and the
  // rest becomes the name. The compressed flag adds ".gz" to the name, so a template without %f
  // stays as it is. The limit holds for the expanded URL: exactly APO_UPLOAD_URL_MAX characters
  // pass, while a template 8 characters shorter fails once its %f has grown.
  struct Case {
    std::string url_template;
    int compressed;
    std::string expected;  // a regular expression; empty: refused
  } cases[] = {
      {"http://h/in/%f?copy=%f", 1,
       "http://h/in/(" + name + "\\.gz)\\?copy=(" + name + "\\.gz)"},
      {"https://h/%%f", 0, "https://h/%" + name},
      {"http://h/fixed", 1, "http://h/fixed"},
      {std::string(APO_UPLOAD_URL_MAX, 'x'), 0,
       std::string(APO_UPLOAD_URL_MAX, 'x')},
      {std::string(APO_UPLOAD_URL_MAX + 1, 'x'), 0, ""},
      {std::string(APO_UPLOAD_URL_MAX - 10, 'x') + "%f", 0, ""},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    char *url =
        APO_expandFileTemplate(c.url_template.c_str(), &status, c.compressed);
    if (c.expected.empty()) {
      EXPECT_EQ(url, nullptr);
      EXPECT_EQ(newest_reason(), "calculated url too long");
      continue;
    }
    ASSERT_NE(url, nullptr) << queue_text();
    std::string text(url);
    // The URL is the caller's to free; the copy in text is used from here on.
    OPENSSL_free(url);
    std::vector<std::string> m;
    ASSERT_TRUE(full_match(text, c.expected, &m)) << text;
    // With two names, m holds the whole URL, the first name, its seconds, the second name and its
    // seconds. With one name it holds two entries and without any just one, so this block is for
    // the first case.
    if (m.size() > 3) {
      // One name in both places, with the current time's seconds.
      EXPECT_EQ(m[1], m[3]);
      EXPECT_LE(std::abs(std::stol(m[2]) - long(time(nullptr))), 5) << text;
    }
  }
  if (had_tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// A CGI script that takes an upload as a PUT body or as the field "fail"
// of a form (parsed by python's cgi module, which lists the query's
// fields with the form's), stores the bytes under
// received/<name> and describes the request in received/<name>.report.
constexpr const char *kUploadCgi = R"(import os, sys, warnings
from urllib.parse import parse_qs
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import cgi
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "received")
name = os.path.basename(parse_qs(os.environ["QUERY_STRING"])["name"][0])
lines = ["method " + os.environ["REQUEST_METHOD"],
         "type " + os.environ.get("CONTENT_TYPE", ""), "name " + name]
if os.environ["REQUEST_METHOD"] == "PUT":
    data = sys.stdin.buffer.read(int(os.environ["CONTENT_LENGTH"]))
else:
    form = cgi.FieldStorage(fp=sys.stdin.buffer, environ=os.environ,
                            keep_blank_values=True)
    item = form["fail"]
    lines += ["fields " + " ".join(sorted(form.keys())), "filename " + item.filename,
              "part " + item.type]
    data = item.value
with open(os.path.join(here, name), "wb") as f:
    f.write(data)
with open(os.path.join(here, name + ".report"), "w") as f:
    f.write("\n".join(lines) + "\n")
sys.stdout.write("Status: 201 Created\r\nContent-Type: text/plain\r\n\r\nok\n")
)";

// The one report in dir and the bytes it describes.
bool received(const std::string &dir, std::string *report, std::string *data) {
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    // The directory also holds the uploaded bytes, under the report's name without its ending.
    // ".report" has 7 characters, so cutting off 7 leads from the report to the data.
    std::string path = entry.path().string();
    if (entry.path().extension() != ".report") continue;
    *report = kavo::test::read_file(path);
    *data = kavo::test::read_file(path.substr(0, path.size() - 7));
    return true;
  }
  return false;
}

TEST_F(AdapterTest, UploadsReachARealWebServer) {
  const std::string inbox = web_->www() + "/received";
  kavo::test::write_file(web_->www() + "/upload.py", kUploadCgi);
  producer("tls", "https", {server_cert_});
  producer("plain", "http");
  kavo::ApoPtr tls = apo("tls");
  kavo::ApoPtr plain = apo("plain");
  ASSERT_TRUE(tls && plain) << queue_text();
  // Bytes a careless framing would stumble on: CR LF and dashes.
  const std::string tricky = "\r\n--\r\n\r\n--x--\r\n";
  // data.gz holds no gzip data, so the ".gz" expected in its upload name can come from the file's
  // name alone. The two empty files show that PUT and the form both carry a length of zero.
  struct Case {
    int method;
    bool https;
    const char *file;
    std::string content;
  } cases[] = {
      {ghttp_type_put, false, "data.bin", pattern(200000)},
      {ghttp_type_post, true, "data.gz", tricky + pattern(200000) + tricky},
      {ghttp_type_post, false, "empty.bin", ""},
      {ghttp_type_put, true, "empty.bin", ""},
  };
  // The boundary is generated anew for an upload, so just its length and its set of characters are
  // checked.
  const std::string form_type =
      "multipart/form-data; boundary=\"[0-9a-zA-Z'()+_./:=?-]{31}\"";
  for (const auto &c : cases) {
    // Emptied for every case, because received() takes the first report it finds and would
    // otherwise mix up two uploads. The directory must exist before the script runs, which does
    // not create it.
    std::filesystem::remove_all(inbox);
    std::filesystem::create_directory(inbox);
    const std::string path = dir_->file(c.file);
    kavo::test::write_file(path, c.content);
    ERR_clear_error();
    ASSERT_EQ(APO_sendFile(c.https ? tls.get() : plain.get(),
                           web_->url("/upload.py?name=%f", c.https).c_str(),
                           c.method, path.c_str()),
              0)
        << c.file << ": " << queue_text();
    std::string report, data;
    ASSERT_TRUE(received(inbox, &report, &data)) << c.file;
    EXPECT_TRUE(data == c.content) << c.file;
    // The name contains the time of the upload and cannot be known in advance, so it is taken from
    // the report and checked by its pattern.
    const std::string name = line_value(report, "name");
    const bool gz = std::string(c.file).ends_with(".gz");
    EXPECT_TRUE(full_match(
        name, upload_name_pattern("[0-9]{8}-[0-9]{6}") + (gz ? "\\.gz" : "")))
        << name;
    // A PUT body is the file itself, so the form's type and fields below do not apply.
    if (c.method == ghttp_type_put) {
      EXPECT_NE(report.find("method PUT\n"), std::string::npos) << report;
      continue;
    }
    EXPECT_NE(report.find("method POST\n"), std::string::npos) << report;
    EXPECT_TRUE(full_match(line_value(report, "type"), form_type)) << report;
    // The part's file name has to equal the name in the URL, so both must come from one expansion
    // and not from two taken at different microseconds.
    EXPECT_NE(report.find("fields fail name\nfilename " + name +
                          "\npart application/octet-stream\n"),
              std::string::npos)
        << report;
  }
  std::filesystem::remove_all(inbox);
}

TEST_F(AdapterTest, FailedUploads) {
  producer("plain", "http");
  kavo::ApoPtr a = apo("plain");
  const std::string file = dir_->file("upload.bin");
  kavo::test::write_file(file, pattern(5000));
  // Any status from 200 to 299 is meant to count as delivered, tested at both ends, and 300
  // already fails. A peer that closes without a reply is reported with status 000. The last two
  // rows fail on the local side, with a path that does not exist and one that is a directory.
  struct Case {
    std::string url;
    int method;
    std::string path;
    int result;
    const char *reason;  // newest entry; null: a system error
    std::string data;    // in the queue's text
  } cases[] = {
      {peer_->url("/status?code=200&reason=OK&f=%f"), ghttp_type_put, file, 0,
       nullptr, ""},
      {peer_->url("/status?code=299&reason=Fine"), ghttp_type_post, file, 0,
       nullptr, ""},
      {peer_->url("/status?code=300&reason=Choices"), ghttp_type_put, file, -1,
       "uploading file failed", "[HTTP reply: 300 Choices]"},
      {peer_->url("/missing/%f"), ghttp_type_post, file, -1,
       "uploading file failed", "[HTTP reply: 404 Not Found]"},
      {peer_->url("/status?code=500&reason=Broken"), ghttp_type_post, file, -1,
       "uploading file failed", "[HTTP reply: 500 Broken]"},
      {peer_->url("/nothing"), ghttp_type_put, file, -1,
       "uploading file failed", "; HTTP reply: 000 ]"},
      {peer_->url("/cl"), ghttp_type_get, file, -1,
       "unsupported request method", ""},
      {"ftp://127.0.0.1/%f", ghttp_type_put, file, -1,
       "cannot prepare http request", ""},
      {peer_->url("/cl"), ghttp_type_put, dir_->file("absent"), -1, nullptr,
       ""},
      {peer_->url("/cl"), ghttp_type_put, dir_->path(), -1, nullptr, ""},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    EXPECT_EQ(APO_sendFile(a.get(), c.url.c_str(), c.method, c.path.c_str()),
              c.result)
        << c.url << ": " << queue_text();
    // A successful upload is judged by its result alone.
    if (c.result == 0) continue;
    if (c.reason) {
      EXPECT_EQ(newest_reason(), c.reason) << c.url << ": " << queue_text();
    } else {
      EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_SYS)
          << queue_text();
    }
    // Rows with empty data pass this check whatever the queue holds, since an empty string is
    // found in any text.
    EXPECT_NE(queue_text().find(c.data), std::string::npos)
        << c.url << ": " << queue_text();
  }
}

TEST_F(AdapterTest, AnUploadEndsWhenWoken) {
  producer("plain", "http");
  kavo::ApoPtr a = apo("plain");
  const std::string file = dir_->file("upload.bin");
  kavo::test::write_file(file, pattern(5000));
  int wake = DLSOCKET_newWakeup();
  ASSERT_GE(wake, 0);
  std::thread stopper([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DLSOCKET_fireWakeup(wake);
  });
  auto start = std::chrono::steady_clock::now();
  // The peer stalls, so the upload is sent but no reply comes, and the wake-up is what ends the
  // wait. As in the query test, nothing fatal may stand between the thread's start and join().
  EXPECT_EQ(APO_sendFileWakeup(a.get(), peer_->url("/stall").c_str(),
                               ghttp_type_put, file.c_str(), wake),
            -1);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The general failure is on top and the ECANCELED that caused it lies below, so the second check
  // searches the whole queue.
  EXPECT_EQ(newest_reason(), "uploading file failed");
  EXPECT_TRUE(queued_system_error(ECANCELED)) << queue_text();
  close(wake);
}

// An https URL without a port is sent to port 443 with the port in its
// Host header; one with a port keeps it.
TEST_F(AdapterTest, UploadsToHttpsNameTheDefaultPort) {
  producer("tls", "https", {server_cert_});
  kavo::ApoPtr a = apo("tls");
  ASSERT_TRUE(a) << queue_text();
  const std::string file = dir_->file("upload.bin");
  kavo::test::write_file(file, pattern(100));
  kavo::test::expect_in_namespaces([&] {
    // Port 443 is a privileged port and may be taken on the host, which is why this peer is
    // started inside the namespaces.
    kavo::test::HttpPeer peer(dir_->file("server.pem"), dir_->file("key.pem"),
                              443);
    // The Host value to be seen is passed along in the expect parameter, and a result of 0 needs a
    // 2xx answer. The second URL shows that an upper-case scheme gets the default port too, and
    // the third that a given port is not added twice.
    for (const char *url :
         {"https://127.0.0.1/host?expect=127.0.0.1:443&f=%f",
          "HTTPS://127.0.0.1/host?expect=127.0.0.1:443",
          "https://127.0.0.1:443/host?expect=127.0.0.1:443"}) {
      ERR_clear_error();
      EXPECT_EQ(APO_sendFile(a.get(), url, ghttp_type_put, file.c_str()), 0)
          << url << ": " << queue_text();
    }
  });
}

}  // namespace
