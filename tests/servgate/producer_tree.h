// A configuration tree with producers for servgate's producer tests: a
// fresh top directory, the test CA as "proxy/certs/current_ca", and
// complete producer branches that a test then changes field by field.
#ifndef KAVO_TESTS_SERVGATE_PRODUCER_TREE_H
#define KAVO_TESTS_SERVGATE_PRODUCER_TREE_H

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/util_err.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/security/groupcert.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/proxy_certs.h"
#include "servgate/producer_config.h"
#include "tests/proxylib/transport/tls_pki.h"
#include "tests/support/directory.h"
#include "tests/support/password_tree.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace kavo::test::servgate {

constexpr const char *kPassword = "master secret";

using ConfigPtr = kavo::Ptr<POCO, POCO_free>;
using RecordPtr = kavo::Ptr<PODA, PODA_free>;

inline void load_error_texts() {
  ERR_load_PRODUCER_strings();
  ERR_load_ACL_strings();
  ERR_load_KTREE_strings();
  ERR_load_UTIL_strings();
  ERR_load_PROXYLIB_strings();
}

// The reason texts of the queue, oldest first, and the queue emptied.
inline std::string drain_queue() {
  std::string out;
  for (const auto &e : kavo::err::snapshot()) {
    const char *r = ERR_reason_error_string(e.code);
    out += std::string(r ? r : "?") +
           (e.data.empty() ? "" : "[" + e.data + "]") + ";";
  }
  ERR_clear_error();
  return out;
}

class ProducerTree {
 public:
  ProducerTree() {
    load_error_texts();
    EXPECT_TRUE(tree_.ok());
    EXPECT_TRUE(KTREE_createBranch(tree_.tree(), POCO_PRODUCERS_BRANCH));
    EXPECT_TRUE(KTREE_writeCert(tree_.tree(), PROXY_CERTS_CURRENT_CA,
                                TestPki::get().ca()));
    ERR_clear_error();
  }
  ProducerTree(const ProducerTree &) = delete;
  ProducerTree &operator=(const ProducerTree &) = delete;

  const std::string &root() const { return tree_.root(); }
  KTree *tree() const { return tree_.tree(); }
  static std::string branch(const std::string &entry) {
    return std::string(POCO_PRODUCERS_BRANCH) + "/" + entry;
  }

  // A complete producer: its branch, a certificate issued for name (lower
  // case, as the certificate fields are named), a key under kPassword, an
  // adapter on 127.0.0.1, the queries name.s1 and name.s2, and no ACLs.
  void add_producer(const std::string &entry, const std::string &name) {
    std::string lower = name;
    for (char &c : lower) c = static_cast<char>(tolower(c));
    std::string b = branch(entry);
    ASSERT_TRUE(KTREE_createBranch(tree_.tree(), b.c_str()));
    set(entry, "consumer_timeout", "30");
    set(entry, "name", name);
    set(entry, "peerip", "127.0.0.1");
    set(entry, "adapter_uri", "/cgi-bin/adapter");
    set(entry, "query_list", lower + ".s1\n" + lower + ".s2\n");
    ASSERT_TRUE(KTREE_writeKey(tree_.tree(), (b + "/current_key").c_str(),
                               TestPki::get().org_key(), kPassword));
    CertPtr cert = TestPki::get().issue(lower);
    ASSERT_TRUE(writeOrgCert(tree_.tree(), lower.c_str(), 0, 0, 0, cert.get()));
  }
  // Writes a field of the producer's branch as the text.
  void set(const std::string &entry, const std::string &field,
           const std::string &text) {
    ASSERT_TRUE(KTREE_writeString(
        tree_.tree(), (branch(entry) + "/" + field).c_str(), text.c_str()))
        << drain_queue();
  }
  void remove(const std::string &entry, const std::string &field) {
    ASSERT_TRUE(
        KTREE_deleteField(tree_.tree(), (branch(entry) + "/" + field).c_str()));
  }
  // The master password in the slot and the adapter client identity, for
  // producers whose adapter speaks HTTPS.
  void https_identity() {
    ASSERT_TRUE(tree_.write_password(kPassword));
    CertPtr cert = TestPki::get().issue("security-server");
    ASSERT_TRUE(KTREE_writeCert(tree_.tree(), "proxy/intcert", cert.get()));
    ASSERT_TRUE(KTREE_writeEncKey(tree_.tree(), "proxy/intkey",
                                  TestPki::get().org_key()));
  }

  ConfigPtr load() {
    return ConfigPtr(POCO_new(tree_.root().c_str(), kPassword));
  }

 private:
  TempTopDir top_;
  PasswordTree tree_;  // after top_: it opens the tree of that top
};

// The membership signature of org in group by key (the test CA's by
// default), in hexadecimal as the directory serves it.
inline std::string signature_hex(const char *group, const char *org,
                                 EVP_PKEY *key = TestPki::get().ca_key()) {
  size_t len = 0;
  GROUPCERT_memberSignatureLen(key, &len);
  std::vector<unsigned char> sig(len);
  EXPECT_EQ(GROUPCERT_signMember(key, EVP_sha512(), group, org, sig.data()), 1);
  return kavo::test::hex(sig.data(), sig.size());
}

// The test CA's key identifier in hexadecimal.
inline std::string ca_key_id() {
  const ASN1_OCTET_STRING *id = X509_get0_subject_key_id(TestPki::get().ca());
  return kavo::test::hex(ASN1_STRING_get0_data(id), ASN1_STRING_length(id));
}

// A suite in private namespaces whose tests each load a fresh tree with
// producer p1 (load_p1), its record at hand.
class ProducerP1Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    kavo::test::enter_private_namespaces();
    // The directory client reads its zone once per process: every
    // directory of this suite serves the same one.
    setenv("KAVO_DNS_ZONE", "dir.test", 1);
  }
  // Producer p1 with these fields (name, text) set over its defaults.
  void load_p1(const std::vector<std::pair<std::string, std::string>> &fields) {
    tree_ = std::make_unique<ProducerTree>();
    tree_->add_producer("p1", "p1");
    for (const auto &[field, text] : fields) tree_->set("p1", field, text);
    config_ = tree_->load();
    ASSERT_TRUE(config_) << drain_queue();
    record_.reset(POCO_getProducer(config_.get(), "p1"));
    ASSERT_TRUE(record_);
  }
  void TearDown() override {
    record_.reset();
    config_.reset();
    tree_.reset();
  }

  kavo::test::TempDir dir_;
  std::unique_ptr<ProducerTree> tree_;
  ConfigPtr config_;
  RecordPtr record_;
};

}  // namespace kavo::test::servgate

#endif
