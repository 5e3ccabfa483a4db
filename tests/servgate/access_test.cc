// Access decisions of a producer record against the directory on nsd with
// group-membership certificates signed by the test CA (and a scripted DNS
// server for failures no real server is made to give), document URLs
// against lighttpd, and the meta-service names.
#include "servgate/access.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "proxylib/security/groupcert.h"
#include "tests/proxylib/transport/web_servers.h"
#include "tests/servgate/producer_tree.h"
#include "tests/support/directory.h"

namespace {

using kavo::test::TestPki;
using namespace kavo::test::servgate;

// An empty queue for "", else one that ends with these entries (the
// directory and OpenSSL queue their own reasons before ours).
void expect_queue_ends_with(const std::string &tail) {
  std::string queue = drain_queue();
  if (tail.empty()) {
    EXPECT_EQ(queue, "");
  } else {
    EXPECT_TRUE(queue.size() >= tail.size() &&
                queue.compare(queue.size() - tail.size(), tail.size(), tail) ==
                    0)
        << queue;
  }
}

std::string cert_entry(const std::string &keyid, const std::string &sig) {
  return R"({"keyid": ")" + keyid + R"(", "signature": ")" + sig + R"("})";
}

// A producer p1 offering p1.s1 and p1.s2; consumer C1 may call p1.s1
// directly, groups G1, GBAD and GFOREIGN may call it, C4, C5 and C7 may
// have it sealed.
class Access : public ProducerP1Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        load_p1({{"acl", "C1 p1.s1\n"},
                 {"gacl", "G1 p1.s1\nGBAD p1.s1\nGFOREIGN p1.s1\n"},
                 {"sacl", "C4 p1.s1\nC5 p1.s1\nC7 p1.s1"}}));
    ERR_clear_error();
  }

  // The directory: C2 in G1 with a valid certificate; C3 in GBAD whose
  // certificate signs another organisation; C8 in GFOREIGN whose
  // certificate names a CA we do not know; C4 a proven member of the
  // supervision group, C7 a member with a bad certificate, C5 none.
  void start_directory() {
    std::string id = ca_key_id();
    std::string description =
        R"({"zone": "dir.test", "groups": {
      "G1": {"members": ["C2"], "certs": {"C2": [)" +
        cert_entry(id, signature_hex("G1", "C2")) +
        R"(]}},
      "GBAD": {"members": ["C3"], "certs": {"C3": [)" +
        cert_entry(id, signature_hex("GBAD", "C9")) +
        R"(]}},
      "GFOREIGN": {"members": ["C8"], "certs": {"C8": [)" +
        cert_entry("0102", signature_hex("GFOREIGN", "C8")) +
        R"(]}},
      "specgroup-supervised": {"members": ["C4", "C5", "C7"], "certs": {
        "C4": [)" +
        cert_entry(id, signature_hex("specgroup-supervised", "C4")) +
        R"(],
        "C7": [)" +
        cert_entry(id, signature_hex("specgroup-supervised", "C1")) +
        R"(]}}}})";
    directory_ =
        std::make_unique<kavo::test::DirectoryServer>(dir_.path(), description);
  }

  std::unique_ptr<kavo::test::DirectoryServer> directory_;
};

TEST_F(Access, PermissionTableOverDirectAndGroupRights) {
  start_directory();
  struct Case {
    const char *what, *query, *consumer;
    int allowed;
    const char *queue;  // what the decision leaves queued (the end of it)
  };
  const Case cases[] = {
      {"direct", "p1.s1", "C1", 1, ""},
      {"direct, asked with a version", "p1.s1.v3", "C1", 1, ""},
      {"direct, another query (C1 is in no group)", "p1.s2", "C1", 0,
       "permission denied[consumer=C1, query=p1.s2];"
       "empty answer from dns server;"},
      {"through a group with a valid certificate", "p1.s1", "C2", 1, ""},
      {"the group is not allowed that query", "p1.s2", "C2", 0,
       "permission denied[consumer=C2, query=p1.s2];"},
      {"group certificate signs another organisation", "p1.s1", "C3", 0,
       "bad group certificate[group=GBADconsumer=C3];"},
      {"group certificate of an unknown CA", "p1.s1", "C8", 0,
       "cannot find certificate issuer[group=GFOREIGNconsumer=C8];"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PODA_isAllowedQuery(record_.get(), c.query, c.consumer),
              c.allowed);
    expect_queue_ends_with(c.queue);
  }
  // A consumer in no group: refused, whatever the directory's empty
  // answer queued beside the refusal.
  EXPECT_EQ(PODA_isAllowedQuery(record_.get(), "p1.s1", "C6"), 0);
  EXPECT_EQ(PODA_isGroupAllowedQuery(record_.get(), "p1.s1", "C6"), 0);
  ERR_clear_error();
  // The direct check alone says no to a group member.
  EXPECT_EQ(PODA_isDirectlyAllowedQuery(record_.get(), "p1.s1", "C2"), 0);
  EXPECT_EQ(drain_queue(), "permission denied[consumer=C2, query=p1.s1];");
}

TEST_F(Access, SealPermissionNeedsTheSupervisionGroup) {
  start_directory();
  struct Case {
    const char *consumer;
    int allowed;
    const char *queue;
  };
  const Case cases[] = {
      {"C4", 1, ""},  // in the seal ACL and a proven member
      {"C5", 0, ""},  // in the seal ACL, no certificate in the directory
      {"C1", 0, ""},  // not in the seal ACL
      {"C7", -1,
       "bad group certificate[group=specgroup-supervisedconsumer=C7];"
       "cannot verify group relationship;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.consumer);
    EXPECT_EQ(PODA_isSealAllowed(record_.get(), "p1.s1.v1", c.consumer),
              c.allowed);
    expect_queue_ends_with(c.queue);
  }
}

// A failed directory is -1, an empty answer 0, for the group check and the
// seal proof alike.
TEST_F(Access, DirectoryFailureIsNotAnEmptyAnswer) {
  kavo::test::ScriptedDnsServer dns(dir_.path(), R"({
    "groups.c2.dir.test": {"answers": 0, "hex": "", "rcode": 2},
    "groupcertall.specgroup-supervised.c4.dir.test":
      {"answers": 0, "hex": "", "rcode": 2},
    "groupcertall.specgroup-supervised.c7.dir.test":
      {"answers": 1, "hex": "c00c 0010 0001 0000003c 0000"}
  })");
  EXPECT_EQ(PODA_isGroupAllowedQuery(record_.get(), "p1.s1", "C2"), -1);
  ERR_clear_error();
  EXPECT_EQ(PODA_isAllowedQuery(record_.get(), "p1.s1", "C2"), -1);
  EXPECT_NE(drain_queue(), "");
  // NXDOMAIN: the consumer is in no group.
  EXPECT_EQ(PODA_isGroupAllowedQuery(record_.get(), "p1.s1", "C6"), 0);
  ERR_clear_error();
  EXPECT_EQ(PODA_isSealAllowed(record_.get(), "p1.s1", "C4"), -1);
  EXPECT_NE(drain_queue().find("cannot verify group relationship"),
            std::string::npos);
  EXPECT_EQ(PODA_isSealAllowed(record_.get(), "p1.s1", "C5"), 0);
  EXPECT_EQ(drain_queue(), "");
  // An answer that holds no certificate proves nothing, though it queued
  // nothing: a failed proof, not a plain no.
  EXPECT_EQ(PODA_isSealAllowed(record_.get(), "p1.s1", "C7"), -1);
  EXPECT_NE(drain_queue().find("cannot verify group relationship"),
            std::string::npos);
}

// No group ACL entries: no directory round trip (there is no directory
// here at all) and a plain 0.
TEST_F(Access, EmptyGroupAclAsksNoDirectory) {
  tree_->set("p1", "gacl", "");
  ASSERT_EQ(POCO_refresh(config_.get(), tree_->root().c_str(), kPassword), 1);
  RecordPtr fresh(POCO_getProducer(config_.get(), "p1"));
  EXPECT_EQ(PODA_isGroupAllowedQuery(fresh.get(), "p1.s1", "C2"), 0);
  EXPECT_EQ(drain_queue(), "");
}

TEST_F(Access, LegacyRequestsNeedEveryListedQuery) {
  start_directory();
  struct Case {
    const char *consumer;
    std::vector<const char *> queries;
    int allowed;
  };
  const Case cases[] = {
      {"C1", {"p1.s1", "p1.s1.v2"}, 1},
      {"C1", {"p1.s1", "p1.s2"}, 0},
      {"C1", {}, 0},
      {"C2", {"p1.s1"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.consumer + std::to_string(c.queries.size()));
    kavo::Ptr<SoapMessage, SOAPM_free> request(SOAPM_new(1));
    ASSERT_TRUE(request);
    if (!request->string_array)
      request->string_array = sk_OPENSSL_STRING_new_null();
    for (const char *q : c.queries)
      sk_OPENSSL_STRING_push(request->string_array, OPENSSL_strdup(q));
    EXPECT_EQ(PODA_checkLegacyQuery(record_.get(), c.consumer, request.get()),
              c.allowed);
    ERR_clear_error();
  }
}

TEST_F(Access, MetaServiceNames) {
  struct Case {
    const char *method;
    int state, allowed, producer_acl, methods, service_acl;
  };
  const Case cases[] = {
      {"p1.getState", 1, 0, 0, 0, 0},
      {"p1.allowedMethods", 0, 1, 0, 0, 0},
      {"p1.getProducerACL", 0, 0, 1, 0, 0},
      {"p1.getMethods", 0, 0, 0, 1, 0},
      {"p1.getServiceACL", 0, 0, 0, 0, 1},
      {"p1.getState.v1", 0, 0, 0, 0, 0},  // a version: an ordinary query
      {"P1.getState", 0, 0, 0, 0, 0},     // another case: the same
      {"p2.getState", 0, 0, 0, 0, 0},
      {"p1getState", 0, 0, 0, 0, 0},
      {"p1.getstate", 0, 0, 0, 0, 0},
  };
  PODA *r = record_.get();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(PODA_isGetStateName(r, c.method), c.state);
    EXPECT_EQ(PODA_isAllowedMethodsName(r, c.method), c.allowed);
    EXPECT_EQ(PODA_isGetProducerACLName(r, c.method), c.producer_acl);
    EXPECT_EQ(PODA_isGetMethodsName(r, c.method), c.methods);
    EXPECT_EQ(PODA_isGetServiceACLName(r, c.method), c.service_acl);
  }
}

// Schema and document downloads from lighttpd: the URL is built from the
// schema URL and checked against the query list before anything is sent.
TEST_F(Access, SchemaAndDocumentRequests) {
  kavo::test::TempDir web_dir;
  kavo::test::Lighttpd web(web_dir,
                           kavo::test::pem_of(TestPki::get().issue("w").get()),
                           kavo::test::pem_of(TestPki::get().org_key()));
  std::filesystem::create_directories(web.www() + "/wsdl");
  kavo::test::write_file(web.www() + "/wsdl/service.wsdl", "<definitions/>");
  kavo::test::write_file(web.www() + "/wsdl/s1.xhtml", "<html>s1</html>");
  kavo::test::write_file(web.www() + "/s2.xhtml", "<html>s2</html>");
  std::string base = web.url("");
  std::string port = base.substr(base.rfind(':') + 1);
  tree_->set("p1", "peerport", port);
  tree_->set("p1", "schema_uri", "/wsdl/service.wsdl");
  tree_->add_producer("p2", "p2");
  tree_->set("p2", "peerport", port);
  tree_->set("p2", "schema_uri", "");
  tree_->add_producer("p3", "p3");  // no schema
  ASSERT_EQ(POCO_refresh(config_.get(), tree_->root().c_str(), kPassword), 1)
      << drain_queue();

  struct Case {
    const char *producer, *file;
    int result;
    const char *url_path;  // after the address; null: no URL made
    int status;
    const char *body_or_reason;
  };
  const Case cases[] = {
      {"p1", "", 1, "/wsdl/service.wsdl", 200, "<definitions/>"},
      {"p1", "s1.xhtml", 1, "/wsdl/s1.xhtml", 200, "<html>s1</html>"},
      {"p1", "s2.xhtml", 1, "/wsdl/s2.xhtml", 404, ""},
      {"p1", "s3.xhtml", 0, nullptr, 500, "forbidden file name"},
      {"p1", "s1.pdf", 0, nullptr, 500, "forbidden file name"},
      {"p1", "manual", 0, nullptr, 500, "invalid file name"},
      {"p2", "s2.xhtml", 1, "/s2.xhtml", 200, "<html>s2</html>"},
      {"p3", "", 0, nullptr, 500, "empty url"},
      {"p3", "s1.xhtml", 0, nullptr, 500, "invalid schema url"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.producer) + " " + c.file);
    RecordPtr r(POCO_getProducer(config_.get(), c.producer));
    ASSERT_TRUE(r);
    GET_REQUEST request;
    get_request_init(&request, c.file, 10);
    EXPECT_EQ(PODA_makeGetRequest(r.get(), &request), c.result);
    if (c.url_path) {
      EXPECT_EQ(std::string(request.full_url ? request.full_url : ""),
                base + c.url_path);
    }
    EXPECT_EQ(request.status, c.status);
    std::string data(request.data ? request.data : "", request.data_len);
    if (c.status == 200) {
      EXPECT_NE(data.find(c.body_or_reason), std::string::npos) << data;
    } else if (c.result == 0) {
      EXPECT_EQ(drain_queue(), std::string(c.body_or_reason) + ";");
    }
    get_request_free(&request);
    ERR_clear_error();
  }
}

TEST_F(Access, AdapterQueryOfTheRecord) {
  kavo::ApoqPtr query(PODA_initAdapterQuery(record_.get(), 5));
  EXPECT_TRUE(query) << drain_queue();
}

}  // namespace
