// The producer configuration read from a real configuration tree: which
// branches load and with what, the log of the ones skipped, reloads while
// requests hold records, and the per-producer TLS contexts in handshakes
// against the directory on nsd.
#include "servgate/producer_config.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/errlib.h"
#include "core/log.h"
#include "core/util_err.h"
#include "proxylib/security/groupcert.h"
#include "proxylib/transport/ssl_session.h"
#include "servgate/access.h"
#include "tests/servgate/producer_tree.h"
#include "tests/support/directory.h"
#include "tests/support/syslog_capture.h"

namespace {

using kavo::test::CertPtr;
using kavo::test::TestPki;
using namespace kavo::test::servgate;

std::string text(char *owned) {
  std::string out = owned ? owned : "(none)";
  OPENSSL_free(owned);
  return out;
}

// Every test runs in private namespaces (the syslog socket over /dev/log,
// nsd on 127.0.0.1:53 where a test needs the directory).
class ProducerConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // a refused handshake closes its socket
    kavo::test::enter_private_namespaces();
    // The directory client reads its zone once per process: every
    // directory of this suite serves the same one.
    setenv("KAVO_DNS_ZONE", "dir.test", 1);
    // Every tree handle logs a line when the system has no "kavo" group;
    // the capture reads after a whole load, so its socket must queue more
    // than the default ten datagrams (a setting of our own network
    // namespace).
    kavo::test::write_file("/proc/sys/net/unix/max_dgram_qlen", "100000\n");
  }
  static void TearDownTestSuite() {
    delete syslog_;
    syslog_ = nullptr;
  }
  void SetUp() override {
    if (!syslog_) {
      syslog_ = new kavo::test::SyslogCapture;
      ASSERT_TRUE(syslog_->install());
    }
    LOG_setup("servgate", 0, LOG_DAEMON);
    ERR_clear_error();
  }
  // The messages logged since the last call.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto &line : syslog_->take()) out.push_back(line.message);
    return out;
  }
  static bool contains(const std::vector<std::string> &lines,
                       const std::string &part) {
    for (const auto &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  static kavo::test::SyslogCapture *syslog_;
};

kavo::test::SyslogCapture *ProducerConfig::syslog_;

// One branch per case in one tree, read by one POCO_new: a branch that
// lacks a required field is skipped and logged, the others load with
// their defaults.
TEST_F(ProducerConfig, ReadingTableOverProducerFields) {
  struct Case {
    const char *entry;
    std::function<void(ProducerTree &, const std::string &)> change;
    bool loads;
    const char *adapter_url = "";  // when it loads
    const char *schema_url = "";
    int role = 0, transform = 0, timeout = 0;
  };
  auto drop = [](const char *field) {
    return
        [field](ProducerTree &t, const std::string &e) { t.remove(e, field); };
  };
  auto put = [](const char *field, const char *value) {
    return [field, value](ProducerTree &t, const std::string &e) {
      t.set(e, field, value);
    };
  };
  auto nothing = [](ProducerTree &, const std::string &) {};
  const Case cases[] = {
      {"complete", nothing, true, "http://127.0.0.1:80/cgi-bin/adapter",
       "(none)", 0, 0, 30},
      {"notimeout", drop("consumer_timeout"), false},
      {"noname", drop("name"), false},
      {"noip", drop("peerip"), false},
      {"baddip", put("peerip", "300.1.2.3"), false},
      {"nouri", drop("adapter_uri"), false},
      {"nokey", drop("current_key"), false},
      {"nolist", drop("query_list"), false},
      // A malformed ACL line is skipped and logged; the producer serves.
      {"badacl", put("acl", "c1 p.s\nc2\n"), true,
       "http://127.0.0.1:80/cgi-bin/adapter", "(none)", 0, 0, 30},
      {"badgacl", put("gacl", "g1\n"), true,
       "http://127.0.0.1:80/cgi-bin/adapter", "(none)", 0, 0, 30},
      {"badsacl", put("sacl", "nobody"), true,
       "http://127.0.0.1:80/cgi-bin/adapter", "(none)", 0, 0, 30},
      {"badrole", put("role", "master"), false},
      {"badtransform", put("transform", "yes"), false},
      {"badport", put("peerport", "70000"), false},
      {"pathname", put("name", "a/b"), false},
      {"slave",
       [](ProducerTree &t, const std::string &e) {
         t.set(e, "role", "1");
         t.set(e, "transform", "1");
         t.set(e, "consumer_timeout", "7");
       },
       true, "http://127.0.0.1:80/cgi-bin/adapter", "(none)", 1, 1, 7},
      {"schema",
       [](ProducerTree &t, const std::string &e) {
         t.set(e, "schema_uri", "/wsdl/");
         t.set(e, "peerport", "8080");
       },
       true, "http://127.0.0.1:8080/cgi-bin/adapter",
       "http://127.0.0.1:8080/wsdl", 0, 0, 30},
      {"secure", put("peertype", "https noauth"), true,
       "https://127.0.0.1:443/cgi-bin/adapter", "(none)", 0, 0, 30},
  };
  ProducerTree t;
  t.https_identity();
  for (const Case &c : cases) {
    t.add_producer(c.entry, c.entry);
    c.change(t, c.entry);
  }
  // A key that another password encrypted cannot be read.
  t.add_producer("otherkey", "otherkey");
  ASSERT_TRUE(KTREE_writeKey(t.tree(),
                             (t.branch("otherkey") + "/current_key").c_str(),
                             TestPki::get().org_key(), "another password"));
  // A certificate in neither set.
  t.add_producer("nocert", "nocert");
  ASSERT_TRUE(deleteOrgCert(t.tree(), "nocert", 0, 0, 0));
  logged();

  ConfigPtr config = t.load();
  ASSERT_TRUE(config) << drain_queue();
  std::vector<std::string> lines = logged();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    RecordPtr record(POCO_getProducer(config.get(), c.entry));
    EXPECT_EQ(record != nullptr, c.loads);
    EXPECT_EQ(POCO_isIgnoredProducer(config.get(), c.entry), c.loads ? 0 : 1);
    EXPECT_EQ(contains(lines, std::string("Ignoring producer ") + c.entry),
              !c.loads);
    if (!record) continue;
    EXPECT_EQ(text(PODA_getAdapterUrl(record.get())), c.adapter_url);
    EXPECT_EQ(text(PODA_getSchemaUrl(record.get())), c.schema_url);
    EXPECT_EQ(PODA_getRole(record.get()), c.role);
    EXPECT_EQ(PODA_isSlave(record.get()), c.role == 1 ? 1 : 0);
    EXPECT_EQ(PODA_transformEnabled(record.get()), c.transform);
    EXPECT_EQ(PODA_getConsumerTimeout(record.get()), c.timeout);
    EXPECT_EQ(PODA_isSupportedQuery(record.get(),
                                    (std::string(c.entry) + ".s1").c_str()),
              1);
  }
  for (const char *skipped : {"otherkey", "nocert"}) {
    EXPECT_EQ(POCO_isIgnoredProducer(config.get(), skipped), 1) << skipped;
    EXPECT_TRUE(contains(lines, std::string("Ignoring producer ") + skipped));
  }
  // The ignored list is matched by text equality only.
  EXPECT_EQ(POCO_isIgnoredProducer(config.get(), "NOCERT"), 0);
  for (const char *skipped : {"line 2 of field acl of producer badacl",
                              "line 1 of field gacl of producer badgacl",
                              "line 1 of field sacl of producer badsacl"})
    EXPECT_TRUE(contains(lines, std::string("Ignoring ") + skipped)) << skipped;
  RecordPtr badacl(POCO_getProducer(config.get(), "badacl"));
  ASSERT_TRUE(badacl);
  EXPECT_EQ(PODA_isDirectlyAllowedQuery(badacl.get(), "p.s", "c1"), 1);
  EXPECT_TRUE(contains(lines, "Warning: cannot load producer info"));
  EXPECT_TRUE(contains(lines, "Cannot load global seal certificate"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// The name field decides the record's name, in lower case, whatever case
// the preamble uses (the branch is named like the producer in lower case:
// the adapter settings are found by the name).
TEST_F(ProducerConfig, UpperCaseNamesAreFoundInAnyCase) {
  ProducerTree t;
  t.add_producer("prod-one", "Prod-ONE");
  ConfigPtr config = t.load();
  ASSERT_TRUE(config) << drain_queue();
  for (const char *asked : {"prod-one", "PROD-ONE", "Prod-One"}) {
    RecordPtr record(POCO_getProducer(config.get(), asked));
    ASSERT_TRUE(record) << asked;
    EXPECT_STREQ(PODA_peekMyName(record.get()), "prod-one");
    EXPECT_EQ(PODA_isMyName(record.get(), "prod-one"), 1);
    EXPECT_EQ(PODA_isMyName(record.get(), "Prod-ONE"), 0);
  }
  EXPECT_EQ(POCO_getProducer(config.get(), "prod-two"), nullptr);
  EXPECT_EQ(POCO_producerCount(config.get()), 1);
}

// The daemon-wide keys: what fails the start and what is only logged.
TEST_F(ProducerConfig, DaemonWideKeys) {
  struct Case {
    const char *what;
    std::function<void(ProducerTree &)> change;
    bool starts;
    const char *reason;  // when it does not start
    bool local_seal, global_seal;
    const char *log;  // a line logged
  };
  CertPtr seal = TestPki::get().issue("seal");
  auto write_seal = [&](const char *field) {
    return [field, &seal](ProducerTree &t) {
      ASSERT_TRUE(KTREE_writeCert(t.tree(), field, seal.get()));
    };
  };
  const Case cases[] = {
      {"no producers branch",
       [](ProducerTree &t) {
         ASSERT_TRUE(KTREE_deleteBranch(t.tree(), POCO_PRODUCERS_BRANCH));
       },
       true, "", false, false, "No producers configured"},
      {"local seal active without certificate",
       [](ProducerTree &t) {
         ASSERT_TRUE(KTREE_writeInt(t.tree(), POCO_SEAL_LOCAL_ACTIVE, 1));
       },
       false, "cannot load local seal cert", false, false, nullptr},
      {"local seal status unreadable",
       [](ProducerTree &t) {
         ASSERT_TRUE(KTREE_writeString(t.tree(), POCO_SEAL_LOCAL_ACTIVE, "on"));
       },
       false, "cannot load local seal status", false, false, nullptr},
      {"local seal inactive: its certificate is not read",
       write_seal(POCO_SEAL_LOCAL_CERT), true, "", false, false, nullptr},
      {"both seals",
       [&](ProducerTree &t) {
         ASSERT_TRUE(KTREE_writeInt(t.tree(), POCO_SEAL_LOCAL_ACTIVE, 1));
         write_seal(POCO_SEAL_LOCAL_CERT)(t);
         write_seal(POCO_SEAL_GLOBAL_CERT)(t);
       },
       true, "", true, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProducerTree t;
    t.add_producer("p1", "p1");
    c.change(t);
    logged();
    ConfigPtr config = t.load();
    std::string queue = drain_queue();
    ASSERT_EQ(config != nullptr, c.starts) << queue;
    if (!c.starts) {
      EXPECT_NE(queue.find(c.reason), std::string::npos) << queue;
      continue;
    }
    kavo::Ptr<STACK_OF(X509),
              [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }>
        pushed(sk_X509_new_null());
    EXPECT_EQ(POCO_pushLocalSealCert(pushed.get()), 1);
    EXPECT_EQ(sk_X509_num(pushed.get()), c.local_seal ? 1 : 0);
    EXPECT_EQ(POCO_pushGlobalSealCert(pushed.get()), c.global_seal ? 1 : 0);
    if (!c.global_seal) {
      EXPECT_EQ(drain_queue(), "global seal certificate is missing;");
    }
    for (int i = 0; i < sk_X509_num(pushed.get()); i++)
      EXPECT_EQ(X509_cmp(sk_X509_value(pushed.get(), i), seal.get()), 0);
    if (c.log) {
      EXPECT_TRUE(contains(logged(), c.log));
    }
  }
}

// A reload replaces the records; a request that took one before keeps
// answering with it until it drops its reference, and only then is it
// freed (under ASan a use after free would show).
TEST_F(ProducerConfig, ReloadWhileARecordIsHeld) {
  ProducerTree t;
  t.add_producer("p1", "p1");
  ConfigPtr config = t.load();
  ASSERT_TRUE(config);
  RecordPtr held(POCO_getProducer(config.get(), "p1"));
  ASSERT_TRUE(held);
  EXPECT_EQ(PODA_refCount(held.get()), 2u);  // the table's and ours

  t.set("p1", "adapter_uri", "/new");
  t.set("p1", "query_list", "p1.s3\n");
  ASSERT_EQ(POCO_refresh(config.get(), t.root().c_str(), kPassword), 1);
  EXPECT_EQ(PODA_refCount(held.get()), 1u);  // the table let go
  EXPECT_EQ(text(PODA_getAdapterUrl(held.get())),
            "http://127.0.0.1:80/cgi-bin/adapter");
  EXPECT_EQ(PODA_isSupportedQuery(held.get(), "p1.s1"), 1);
  EXPECT_EQ(PODA_isSupportedQuery(held.get(), "p1.s3"), 0);

  RecordPtr fresh(POCO_getProducer(config.get(), "p1"));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), held.get());
  EXPECT_EQ(text(PODA_getAdapterUrl(fresh.get())), "http://127.0.0.1:80/new");
  EXPECT_EQ(PODA_isSupportedQuery(fresh.get(), "p1.s3"), 1);
  held.reset();  // the old record goes now

  // A reload that fails keeps the configuration as it was.
  t.remove("p1", "consumer_timeout");
  ASSERT_TRUE(KTREE_writeString(t.tree(), POCO_SEAL_LOCAL_ACTIVE, "x"));
  EXPECT_EQ(POCO_refresh(config.get(), t.root().c_str(), kPassword), 0);
  ERR_clear_error();
  RecordPtr after(POCO_getProducer(config.get(), "p1"));
  EXPECT_EQ(after.get(), fresh.get());
}

std::string member_certificate(const char *group, const char *org) {
  EVP_PKEY *key = TestPki::get().ca_key();
  size_t len = 0;
  GROUPCERT_memberSignatureLen(key, &len);
  std::vector<unsigned char> sig(len);
  EXPECT_EQ(GROUPCERT_signMember(key, EVP_sha512(), group, org, sig.data()), 1);
  const ASN1_OCTET_STRING *id = X509_get0_subject_key_id(TestPki::get().ca());
  return R"({"keyid": ")" +
         kavo::test::hex(ASN1_STRING_get0_data(id), ASN1_STRING_length(id)) +
         R"(", "signature": ")" + kavo::test::hex(sig.data(), sig.size()) +
         R"("})";
}

// Whether the error queue holds a failed directory query (a resolver
// time-out or server failure): the look-up could not be made, which says
// nothing about the decision under test.
bool directory_failed() {
  for (const kavo::err::Entry &e : kavo::err::snapshot()) {
    if (ERR_GET_LIB(e.code) != ERRLIB_number(&UTIL_error_library)) continue;
    switch (ERR_GET_REASON(e.code)) {
      case UTIL_R_NON_AUTHORITATIVE_HOST_NOT_FOUND_OR_SERVERFAIL:
      case UTIL_R_NON_RECOVERABLE_ERROR:
      case UTIL_R_DNS_QUERY_SYSTEM_ERROR:
        return true;
    }
  }
  return false;
}

// Request threads look records up and check access, group rights and seal
// permission (which take the configuration's mutex for the certificate
// check after the record's) while the main thread reloads: every look-up
// finds a whole record and nothing deadlocks (run under TSan and ASan).
// A group or seal check whose directory query failed (nsd slow under
// load) is counted apart: only a decision made on an answer is judged.
TEST_F(ProducerConfig, ReloadDuringLookUpsAndSealChecks) {
  kavo::test::TempDir dir;
  kavo::test::DirectoryServer directory(
      dir.path(), R"({"zone": "dir.test", "groups": {
        "g1": {"members": ["c3"], "certs": {"c3": [)" +
                      member_certificate("g1", "c3") + R"(]}},
        "specgroup-supervised": {"members": ["c2"], "certs": {"c2": [)" +
                      member_certificate("specgroup-supervised", "c2") +
                      R"(]}}}})");
  ProducerTree t;
  t.add_producer("p1", "p1");
  t.set("p1", "acl", "c1 p1.s1\n");
  t.set("p1", "gacl", "g1 p1.s1\n");
  t.set("p1", "sacl", "c2 p1.s2\n");
  ConfigPtr config = t.load();
  ASSERT_TRUE(config);
  std::atomic<bool> stop{false};
  std::atomic<long> decided{0}, unreachable{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        ERR_clear_error();
        RecordPtr r(POCO_getProducer(config.get(), "p1"));
        bool right = r &&
                     PODA_isDirectlyAllowedQuery(r.get(), "p1.s1", "c1") == 1 &&
                     PODA_isDirectlyAllowedQuery(r.get(), "p1.s2", "c1") == 0 &&
                     PODA_isAllowedQuery(r.get(), "p1.s1", "c3") == 1 &&
                     PODA_isSealAllowed(r.get(), "p1.s2", "c2") == 1 &&
                     PODA_isSupportedQuery(r.get(), "p1.s2") == 1;
        if (right)
          decided++;
        else if (r && directory_failed())
          unreachable++;
        else
          wrong++;
      }
      ERR_clear_error();
    });
  }
  int reloaded = 0;
  for (int i = 0; i < 20; i++)
    reloaded += POCO_refresh(config.get(), t.root().c_str(), kPassword);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (decided.load() < 100 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto &th : threads) th.join();
  EXPECT_EQ(reloaded, 20);
  EXPECT_GE(decided.load(), 100)
      << unreachable.load() << " checks found no directory";
  EXPECT_EQ(wrong.load(), 0);
}

// Verifies every certificate (the test only looks at resumption).
int accept_all(X509 *, void *) { return X509_V_OK; }

// Each producer's context resumes only its own sessions: a session made
// with p1 offered to p2's context gets a full handshake, with p2's own
// certificate check, although both share the one session cache.
TEST_F(ProducerConfig, SessionsResumeOnlyWithTheirOwnProducer) {
  kavo::test::TempDir dir;
  CertPtr consumer_cert = TestPki::get().issue("c1");
  kavo::test::write_file(dir.file("c1.pem"),
                         kavo::test::pem_of(consumer_cert.get()));
  ProducerTree t;
  t.add_producer("p1", "p1");
  t.add_producer("p2", "p2");
  // The producers' certificates as the tree holds them, for the directory.
  for (const char *name : {"p1", "p2"}) {
    CertPtr cert(readOrgCert(t.tree(), name, 0, 0, 0));
    ASSERT_TRUE(cert);
    kavo::test::write_file(dir.file(std::string(name) + ".pem"),
                           kavo::test::pem_of(cert.get()));
  }
  kavo::test::DirectoryServer directory(
      dir.path(),
      R"({"zone": "dir.test", "valid": ["c1.pem", "p1.pem", "p2.pem"]})");
  ConfigPtr config = t.load();
  ASSERT_TRUE(config) << drain_queue();
  producer_session_cache_flush();
  RecordPtr p1(POCO_getProducer(config.get(), "p1"));
  RecordPtr p2(POCO_getProducer(config.get(), "p2"));
  ASSERT_TRUE(p1 && p2);
  SSL_CTX *ctx1 = nullptr, *ctx2 = nullptr;
  // The filters are the request's; only the contexts matter here.
  kavo::BioPtr b1(PODA_createSSLBIO(p1.get(), BIO_new(BIO_s_null()), &ctx1));
  kavo::BioPtr b2(PODA_createSSLBIO(p2.get(), BIO_new(BIO_s_null()), &ctx2));
  ASSERT_TRUE(b1 && b2 && ctx1 && ctx2);

  VerifyHook hook{accept_all, nullptr};
  kavo::test::CtxPtr client(
      UTIL_createClientSSL(consumer_cert.get(), TestPki::get().org_key(), 0));
  ASSERT_TRUE(client);
  SSL_CTX_set_app_data(client.get(), &hook);

  auto first = kavo::test::handshake(client.get(), ctx1);
  ASSERT_TRUE(first.client.ok && first.server.ok);
  auto same =
      kavo::test::handshake(client.get(), ctx1, first.client.session.get());
  ASSERT_TRUE(same.client.ok);
  EXPECT_TRUE(same.server.reused);
  auto other =
      kavo::test::handshake(client.get(), ctx2, first.client.session.get());
  ASSERT_TRUE(other.client.ok && other.server.ok);
  EXPECT_FALSE(other.server.reused);
  EXPECT_FALSE(other.client.reused);
  ERR_clear_error();
}

// Responses are signed with the producer's key and certificate.
TEST_F(ProducerConfig, SignsWithTheProducersKey) {
  ProducerTree t;
  t.add_producer("p1", "p1");
  ConfigPtr config = t.load();
  ASSERT_TRUE(config);
  RecordPtr p1(POCO_getProducer(config.get(), "p1"));
  kavo::Ptr<SIGM, SIGM_free> sm(SIGM_new());
  ASSERT_TRUE(sm);
  const char xml[] = "<a/>";
  ASSERT_TRUE(SIGM_setSoapMessage(sm.get(), xml, sizeof xml - 1, EVP_sha1()))
      << drain_queue();
  ASSERT_EQ(PODA_signMessage(p1.get(), sm.get()), 1) << drain_queue();
}

}  // namespace
