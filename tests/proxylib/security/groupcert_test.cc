// Groups and membership certificates read from a real nsd serving a test
// directory; membership signatures made and checked with the test CA.
#include "proxylib/security/groupcert.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/security/certs.h"
#include "tests/support/directory.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::hex;

namespace pki = kavo::test::pki;

std::string sign(EVP_PKEY *key, const EVP_MD *md, const char *group,
                 const char *org) {
  size_t len = 0;
  GROUPCERT_memberSignatureLen(key, &len);
  std::vector<unsigned char> sig(len);
  EXPECT_EQ(GROUPCERT_signMember(key, md, group, org, sig.data()), 1);
  return hex(sig.data(), sig.size());
}

std::vector<std::pair<std::string, std::string>> listed(STACK_OF(GINFO) * l) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < sk_GINFO_num(l); i++)
    out.emplace_back(GINFO_peekName(sk_GINFO_value(l, i)),
                     GINFO_peekDesc(sk_GINFO_value(l, i)));
  return out;
}

// The call failed on a record: "invalid data record" under GROUPCERT_NEW,
// then "cannot decode group certificate".
void expect_invalid_record() {
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()),
            UTIL_R_CANNOT_DECODE_GROUP_CERTIFICATE);
  bool saw = false;
  for (const auto &e : kavo::err::snapshot())
    saw |= ERR_GET_REASON(e.code) == UTIL_R_INVALID_DATA_RECORD &&
           e.function_text == "GROUPCERT_NEW";
  EXPECT_TRUE(saw);
  ERR_clear_error();
}

class Groupcert : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    ca_key_ = pki::test_key("ca");
    ca_ = pki::make_cert(
        {.subject = {{NID_commonName, V_ASN1_UTF8STRING, "Test CA"}},
         .key = ca_key_.get()});
    const ASN1_OCTET_STRING *id = X509_get0_subject_key_id(ca_.get());
    keyid_ = hex(ASN1_STRING_get0_data(id), ASN1_STRING_length(id));
    std::string sha512 = sign(ca_key_.get(), EVP_sha512(), "G1", "C1");
    std::string sha1 = sign(ca_key_.get(), EVP_sha1(), "G1", "C1");
    // A key identifier that is not an OCTET STRING (an INTEGER).
    std::string description = R"({
      "zone": "dir.test",
      "groups": {
        "G1": {"description": "Group <one>", "members": ["C1", "P1"],
               "certs": {"C1": [{"keyid": ")" +
                              keyid_ + R"(", "signature": ")" + sha512 + R"("},
                              {"keyid": "0102", "signature": ")" +
                              sha1 +
                              R"("}]}},
        "G2": {"members": ["C1"]}
      },
      "records": [
        ["groupcertall.G1.BAD", "CERT", "254 0 0 AgEBBQY="],
        ["groupcertall.G1.TXT", "TXT", "\"x\""]
      ]
    })";
    server_ =
        std::make_unique<kavo::test::DirectoryServer>(dir_.path(), description);
  }
  void TearDown() override { ERR_clear_error(); }

  kavo::test::TempDir dir_;
  pki::KeyPtr ca_key_;
  pki::CertPtr ca_;
  std::string keyid_;
  std::unique_ptr<kavo::test::DirectoryServer> server_;
};

TEST_F(Groupcert, GroupListsWithDescriptions) {
  kavo::GInfoListPtr all(DNS_getAllGroups());
  ASSERT_TRUE(all);
  auto groups = listed(all.get());
  std::sort(groups.begin(), groups.end());
  // A group without description is described by its name in brackets.
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::string>>{
                        {"G1", "Group <one>"}, {"G2", "<G2>"}}));

  kavo::GInfoListPtr mine(DNS_getGrouplist("P1"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(listed(mine.get()),
            (std::vector<std::pair<std::string, std::string>>{
                {"G1", "Group <one>"}}));

  // No "groups" records: an empty list, not null.
  kavo::GInfoListPtr none(DNS_getGrouplist("NOBODY"));
  ASSERT_TRUE(none);
  EXPECT_EQ(sk_GINFO_num(none.get()), 0);
  ERR_clear_error();

  EXPECT_EQ(DNS_getGroupDescription("G2"), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Groupcert, CertificatesInAnswerOrderAndVerified) {
  kavo::GroupCertListPtr certs(DNS_getGroupCertificates("G1", "C1"));
  ASSERT_TRUE(certs);
  ASSERT_EQ(sk_GROUPCERT_num(certs.get()), 2);
  // Answer order is not guaranteed by DNS; find each by its key id.
  auto trusted = pki::cert_stack({ca_.get()});
  int verified = 0;
  for (int i = 0; i < 2; i++) {
    GROUPCERT *gc = sk_GROUPCERT_value(certs.get(), i);
    X509 *ca = CERT_findByKeyIdentifier(trusted.get(), gc->keyIdentifier);
    if (!ca) {
      // The SHA-1 one under an unknown key id: still a valid signature
      // by our CA's key.
      ERR_clear_error();
      EXPECT_EQ(hex(ASN1_STRING_get0_data(gc->keyIdentifier),
                    ASN1_STRING_length(gc->keyIdentifier)),
                "0102");
    }
    EXPECT_EQ(
        GROUPCERT_verifyMemberSignature(X509_get0_pubkey(ca_.get()), "G1", "C1",
                                        gc->signature, gc->signatureLength),
        1);
    verified++;
    // The same signature says nothing about another organisation.
    EXPECT_EQ(
        GROUPCERT_verifyMemberSignature(X509_get0_pubkey(ca_.get()), "G1", "P1",
                                        gc->signature, gc->signatureLength),
        0);
    ERR_clear_error();
  }
  EXPECT_EQ(verified, 2);
}

TEST_F(Groupcert, BrokenRecordsFailTheCall) {
  EXPECT_EQ(DNS_getGroupCertificates("G1", "BAD"), nullptr);
  expect_invalid_record();
  // No CERT record at all.
  EXPECT_EQ(DNS_getGroupCertificates("G1", "NOBODY"), nullptr);
  ERR_clear_error();
}

// No real server sends a CERT record shorter than its fixed fields.
TEST(GroupcertShortRecord, FailsInsteadOfReadingPastTheEnd) {
  kavo::test::TempDir dir;
  setenv("KAVO_DNS_ZONE", "dir.test", 1);
  kavo::test::ScriptedDnsServer server(dir.path(), R"({
    "groupcertall.g1.short.dir.test":
      {"answers": 1, "hex": "c00c 0025 0001 0000003c 0003 010203"}
  })");
  EXPECT_EQ(DNS_getGroupCertificates("G1", "SHORT"), nullptr);
  expect_invalid_record();
}

TEST(MembershipStatement, RawBytesAndDigests) {
  pki::KeyPtr key = pki::test_key("ca");
  size_t len = 0;
  unsigned char *tbs = createTBS("R\xC3\xBChm", "C1", &len);
  ASSERT_NE(tbs, nullptr);
  // SEQUENCE { OCTET STRING group, OCTET STRING org }, bytes as given.
  EXPECT_EQ(hex(tbs, len), "300b040552c3bc686d04024331");
  OPENSSL_free(tbs);

  // An entry a caller queued earlier stays only when the SHA-512 attempt
  // succeeds; any other outcome clears the queue before the SHA-1 attempt.
  struct Case {
    const char *what;
    const EVP_MD *md;
    const char *verified_org;
    int result;
    bool earlier_entry_kept;
  } cases[] = {
      {"SHA-512, valid", EVP_sha512(), "C1", 1, true},
      {"SHA-1, valid after the SHA-512 attempt", EVP_sha1(), "C1", 1, false},
      {"SHA-512, other organisation", EVP_sha512(), "C2", 0, false},
      {"SHA-1, other organisation", EVP_sha1(), "C2", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    size_t size = 0;
    ASSERT_EQ(GROUPCERT_memberSignatureLen(key.get(), &size), 1);
    EXPECT_EQ(size, 256u);
    std::vector<unsigned char> sig(size);
    ASSERT_EQ(
        GROUPCERT_signMember(key.get(), c.md, "R\xC3\xBChm", "C1", sig.data()),
        1);
    ERR_clear_error();
    UTILerr(UTIL_F_CERT_FIND_BY_KEY_IDENTIFIER, UTIL_R_CERT_NOT_FOUND);
    EXPECT_EQ(
        GROUPCERT_verifyMemberSignature(key.get(), "R\xC3\xBChm",
                                        c.verified_org, sig.data(), sig.size()),
        c.result);
    bool kept = false;
    for (const auto &e : kavo::err::snapshot())
      kept |= ERR_GET_REASON(e.code) == UTIL_R_CERT_NOT_FOUND;
    EXPECT_EQ(kept, c.earlier_entry_kept);
    // After a SHA-1 success nothing at all is left.
    if (c.result == 1 && !c.earlier_entry_kept) {
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
    ERR_clear_error();
  }
}

std::vector<unsigned char> unhex(const std::string &h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(
        static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// What a membership signature is, checked with plain RSA operations and not
// with the module's own pair: PKCS #1 v1.5 over the DigestInfo of the
// statement's digest, for both digests.
TEST(MembershipStatement, SignatureIsPkcs1OverTheStatementDigest) {
  pki::KeyPtr key = pki::test_key("ca");
  // SEQUENCE { OCTET STRING "G1", OCTET STRING "C1" }
  const std::vector<unsigned char> statement = unhex("30080402473104024331");
  struct Case {
    const EVP_MD *md;
    const char *digest_info_prefix;
  } cases[] = {
      {EVP_sha512(), "3051300d060960864801650304020305000440"},
      {EVP_sha1(), "3021300906052b0e03021a05000414"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    ASSERT_EQ(EVP_Digest(statement.data(), statement.size(), digest,
                         &digest_len, c.md, nullptr),
              1);
    std::string digest_info = c.digest_info_prefix + hex(digest, digest_len);

    // Made here: the recovered block is that DigestInfo.
    std::vector<unsigned char> sig(EVP_PKEY_get_size(key.get()));
    ASSERT_EQ(GROUPCERT_signMember(key.get(), c.md, "G1", "C1", sig.data()), 1);
    kavo::PKeyCtxPtr recover(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_recover_init(recover.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(recover.get(), RSA_PKCS1_PADDING),
              1);
    std::vector<unsigned char> block(sig.size());
    size_t block_len = block.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(recover.get(), block.data(), &block_len,
                                      sig.data(), sig.size()),
              1);
    EXPECT_EQ(hex(block.data(), block_len), digest_info);

    // Made elsewhere: a plain RSA signature of the digest is accepted.
    kavo::PKeyCtxPtr signer(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(signer.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(signer.get(), RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(signer.get(), c.md), 1);
    std::vector<unsigned char> other(EVP_PKEY_get_size(key.get()));
    size_t other_len = other.size();
    ASSERT_EQ(EVP_PKEY_sign(signer.get(), other.data(), &other_len, digest,
                            digest_len),
              1);
    EXPECT_EQ(GROUPCERT_verifyMemberSignature(key.get(), "G1", "C1",
                                              other.data(), other_len),
              1);
    ERR_clear_error();
  }
}

}  // namespace
