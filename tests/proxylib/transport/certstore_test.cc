// Organisation and CA certificates in a configuration tree, and the check
// of a certificate against the CA set.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "core/ktree.h"
#include "core/ptr.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/transport/cert_verify.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

namespace pki = kavo::test::pki;

using Text = kavo::OpenSSLPtr<char>;

// The fixture makes its CA with no issuer and ORG with the CA's certificate and key as issuer.
// That link is what the verify test relies on when it expects X509_V_OK for ORG against a set
// holding this CA.
pki::CertPtr named(const char *cn, EVP_PKEY *key, X509 *issuer = nullptr,
                   EVP_PKEY *issuer_key = nullptr) {
  return pki::make_cert({.subject = {{NID_commonName, V_ASN1_UTF8STRING, cn}},
                         .key = key,
                         .issuer = issuer,
                         .issuer_key = issuer_key});
}

// The certificate with the algorithm of its public key replaced by one that
// no provider knows: it still names its key identifiers, but no key can be
// taken from it.
pki::CertPtr with_unknown_key_algorithm(X509 *cert) {
  static const unsigned char kRsaEncryption[] = {
      0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  std::string der = pki::der_of(cert);
  std::string oid(reinterpret_cast<const char *>(kRsaEncryption),
                  sizeof kRsaEncryption);
  // The first match is the one that gets altered. A certificate whose encoding does not contain
  // these bytes yields null, so callers have to check the result, as VerifyAgainstCaCertificates
  // does before using it.
  size_t at = der.find(oid);
  if (at == std::string::npos) return nullptr;
  // Overwriting one byte in place keeps the DER lengths correct, so the changed certificate still
  // parses.
  der[at + oid.size() - 1] = 0x63;  // 1.2.840.113549.1.1.99
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy of the buffer's
  // address.
  const auto *p = reinterpret_cast<const unsigned char *>(der.data());
  return pki::CertPtr(d2i_X509(nullptr, &p, long(der.size())));
}

TEST(CertFileName, Layout) {
  // In these rows next and new_set have equal values, so together they switch both the directory
  // (current or new) and the suffix (.cur or .new). The consumer flag picks the middle word and
  // sign adds the "sign." prefix.
  struct Case {
    int consumer, next, new_set, sign;
    const char *path;
  } cases[] = {
      {1, 0, 0, 1, "proxy/certs/current/sign.consumer.ORG.cur"},
      {0, 1, 1, 1, "proxy/certs/new/sign.producer.ORG.new"},
      {0, 0, 0, 0, "proxy/certs/current/producer.ORG.cur"},
      {1, 1, 1, 0, "proxy/certs/new/consumer.ORG.new"},
  };
  for (const Case &c : cases) {
    // The caller owns the returned path, and Text releases it with the OpenSSL allocator.
    Text path(getCertFileName("ORG", c.consumer, c.next, c.new_set, c.sign));
    ASSERT_TRUE(path);
    EXPECT_STREQ(path.get(), c.path);
  }
  // A name from outside stays one path component.
  for (const char *bad : {"../x", "a/b", "..", "", "a\nb"})
    EXPECT_EQ(getCertFileName(bad, 1, 0, 0, 0), nullptr) << bad;
}

class CertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    // This flag is global and would carry over from an earlier test in the same process, so it is
    // reset before the new tree is opened.
    KTREE_root_initialized = 0;
    tree_.reset(KTREE_new(dir_.path().c_str()));
    ASSERT_TRUE(tree_);
    // These are the two directories that the paths of getCertFileName lead into.
    for (const char *b : {"proxy/certs/current", "proxy/certs/new"})
      ASSERT_EQ(KTREE_createBranch(tree_.get(), b), 1);
    ca_key_ = pki::test_key("ca");
    org_key_ = pki::test_key("org");
    ca_ = named("CA", ca_key_.get());
    org_ = named("ORG", org_key_.get(), ca_.get(), ca_key_.get());
  }
  void TearDown() override { ERR_clear_error(); }

  // Members are destroyed in reverse order, so the tree is released while the object for its
  // directory still exists.
  kavo::test::TempDir dir_;
  kavo::KTreePtr tree_;
  pki::KeyPtr ca_key_, org_key_;
  pki::CertPtr ca_, org_;
};

TEST_F(CertStore, OrganisationCertificatesRoundTrip) {
  KTree *t = tree_.get();
  EXPECT_EQ(readOrgCert(t, "ORG", 0, 0, 0), nullptr);
  ERR_clear_error();
  ASSERT_EQ(writeOrgCert(t, "ORG", 0, 0, 0, org_.get()), 1);
  // The signing slot gets the CA certificate instead of ORG's, so a mix-up between the two kinds
  // of file would show in the comparisons below.
  ASSERT_EQ(writeOrgSignCert(t, "ORG", 0, 1, 1, ca_.get()), 1);
  pki::CertPtr back(readOrgCert(t, "ORG", 0, 0, 0));
  pki::CertPtr sign(readOrgSignCert(t, "ORG", 0, 1, 1));
  ASSERT_TRUE(back && sign);
  EXPECT_EQ(X509_cmp(back.get(), org_.get()), 0);
  EXPECT_EQ(X509_cmp(sign.get(), ca_.get()), 0);
  EXPECT_EQ(deleteOrgCert(t, "ORG", 0, 0, 0), 1);
  EXPECT_EQ(deleteOrgCert(t, "ORG", 0, 0, 0), 1);  // missing counts as deleted
  EXPECT_EQ(deleteOrgSignCert(t, "ORG", 0, 1, 1), 1);
  EXPECT_EQ(readOrgSignCert(t, "ORG", 0, 1, 1), nullptr);
  // ERR_peek_error gives the oldest entry, so the queue must be empty before the next call for the
  // check to see that call's own first error.
  ERR_clear_error();

  EXPECT_EQ(readOrgCert(t, "../ORG", 0, 0, 0), nullptr);
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()),
            ERRLIB_number(&PROXYLIB_error_library));
  ERR_clear_error();
  EXPECT_EQ(deleteOrgSignCert(t, "a/b", 0, 0, 0), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()),
            PROXYLIB_R_CANNOT_GET_SIGN_CERT_FILE_NAME);
}

TEST_F(CertStore, CaCertificatesInOrder) {
  KTree *t = tree_.get();
  // A tree without CA certificates gives an empty stack, not null.
  pki::CertStackPtr none(readCACerts(t));
  ASSERT_TRUE(none);
  EXPECT_EQ(sk_X509_num(none.get()), 0);

  ASSERT_EQ(KTREE_writeCert(t, PROXY_CERTS_OLD_CA, org_.get()), 1);
  pki::CertStackPtr only_old(readCACerts(t));
  ASSERT_EQ(sk_X509_num(only_old.get()), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(only_old.get(), 0), org_.get()), 0);

  // The current CA is written after the old one and yet has to come first in the stack, so the
  // order is not that of writing.
  ASSERT_EQ(KTREE_writeCert(t, PROXY_CERTS_CURRENT_CA, ca_.get()), 1);
  pki::CertStackPtr both(readCACerts(t));
  ASSERT_EQ(sk_X509_num(both.get()), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(both.get(), 0), ca_.get()), 0);
  // No error may remain although the earlier reads ran with one or both CA files missing.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CertStore, VerifyAgainstCaCertificates) {
  pki::KeyPtr other_key = pki::test_key("other-ca");
  pki::CertPtr other_ca = named("Other CA", other_key.get());
  // The unrelated CA comes first, so finding the issuer means going past a certificate that does
  // not match.
  auto cas = pki::cert_stack({other_ca.get(), ca_.get()});
  auto others = pki::cert_stack({other_ca.get()});

  // The copy keeps org_ intact, since other rows of the table still need its good signature.
  pki::CertPtr altered(X509_dup(org_.get()));
  const ASN1_BIT_STRING *sig = nullptr;
  X509_get0_signature(&sig, nullptr, altered.get());
  // Flipping one bit of the signature leaves names and key identifiers as they were. The issuer is
  // still found, and it is the signature check that fails.
  const_cast<ASN1_BIT_STRING *>(sig)->data[10] ^= 1;

  pki::CertPtr keyless_ca = with_unknown_key_algorithm(ca_.get());
  ASSERT_TRUE(keyless_ca);
  // This is the precondition of the last row: the issuer can be matched, but no public key can be
  // taken from it.
  ASSERT_EQ(X509_get0_pubkey(keyless_ca.get()), nullptr);
  auto keyless = pki::cert_stack({keyless_ca.get()});

  struct Case {
    const char *what;
    X509 *cert;
    const STACK_OF(X509) * cas;
    int result;
  } cases[] = {
      {"valid", org_.get(), cas.get(), X509_V_OK},
      {"null certificate", nullptr, cas.get(),
       X509_V_ERR_APPLICATION_VERIFICATION},
      {"null CA set", org_.get(), nullptr, X509_V_ERR_APPLICATION_VERIFICATION},
      {"unknown issuer", org_.get(), others.get(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT},
      {"altered signature", altered.get(), cas.get(),
       X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {"issuer without a usable key", org_.get(), keyless.get(),
       X509_V_ERR_INVALID_CA},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(verifyWithCACerts(c.cert, c.cas), c.result) << c.what;
    // Failed rows may leave errors behind, and clearing them keeps one row from affecting the
    // next.
    ERR_clear_error();
  }
}

}  // namespace
