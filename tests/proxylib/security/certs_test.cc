/*
 * Checks certificate lookup, issuer matching, key identifiers, DNS names and subject attributes
 * against certificates built in memory. The fixture keeps four keys for the whole suite and
 * rebuilds five certificates before each test, so tests share keys but not certificates. Results
 * are judged twice: by the return value and by the OpenSSL error queue, because the functions
 * differ in whether a miss is reported or stays silent. The queue outlives a single call, so it is
 * cleared around tests and between steps whose entries would otherwise be mistaken for those of a
 * later call.
 */
#include "proxylib/security/certs.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <string>

#include "core/asn1_types.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "tests/support/pki.h"

namespace {

using kavo::test::pki::cert_stack;
using kavo::test::pki::CertPtr;
using kavo::test::pki::CertSpec;
using kavo::test::pki::KeyPtr;
using kavo::test::pki::make_cert;
using kavo::test::pki::NameEntry;
using kavo::test::pki::test_key;

using Text = kavo::OpenSSLPtr<char>;
using OctetPtr = kavo::Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using StringPtr = kavo::Ptr<ASN1_STRING, ASN1_STRING_free>;

// The newest queued entry as (UTIL function name, reason), or 0 reason.
int newest_util_reason() {
  // Peeking leaves the entry queued, so a test can still inspect the queue afterwards. An empty
  // queue gives code 0, which does not carry the UTIL library number and so ends as 0 too.
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) != ERRLIB_number(&UTIL_error_library)) return 0;
  return ERR_GET_REASON(e);
}

// Takes ownership of the string and frees it on return. Null becomes the text "(null)", which lets
// expectation tables hold plain strings in every column.
std::string text_or_null(char *owned) {
  Text t(owned);
  return t ? std::string(t.get()) : "(null)";
}

NameEntry cn(const std::string &v) {
  return {NID_commonName, V_ASN1_UTF8STRING, v};
}

// The CA with and without subject key identifier, an organisation's TLS
// and signing certificates, and a certificate of another CA.
class Certs : public ::testing::Test {
 protected:
  // Keys are made once per suite and reached through static pointers; the certificates that borrow
  // them are rebuilt in SetUp.
  static void SetUpTestSuite() {
    ca_key_ = new KeyPtr(test_key("ca"));
    org_key_ = new KeyPtr(test_key("org"));
    sign_key_ = new KeyPtr(test_key("sign"));
    other_key_ = new KeyPtr(test_key("other-ca"));
  }
  static void TearDownTestSuite() {
    delete ca_key_;
    delete org_key_;
    delete sign_key_;
    delete other_key_;
  }
  void SetUp() override {
    // Many tests end by asserting an empty queue, so entries left by earlier code must go first.
    ERR_clear_error();
    ca_ = make_cert({.subject = {cn("Test CA")}, .key = ca_key_->get()});
    // Shares its key with other_ca_; the two differ in subject name and in the missing subject key
    // identifier.
    ca_noski_ = make_cert({.subject = {cn("Old CA")},
                           .key = other_key_->get(),
                           .subject_key_id = false});
    other_ca_ =
        make_cert({.subject = {cn("Other CA")}, .key = other_key_->get()});
    // Issued by ca_, so its authority key identifier equals the subject key identifier of ca_. The
    // alternative name lists an IP address before the DNS name, and the bytes C3 95 are one
    // non-ASCII letter in UTF-8.
    org_ = make_cert(
        {.subject = {cn("ORG"),
                     {NID_organizationName, V_ASN1_UTF8STRING, "Org \xC3\x95"}},
         .key = org_key_->get(),
         .issuer = ca_.get(),
         .issuer_key = ca_key_->get(),
         .extensions = {{NID_subject_alt_name, "IP:127.0.0.1,DNS:Org.Example"}},
         .serial = 2});
    // Has the same issuer as org_ but another key and no alternative name, so it serves as the
    // near miss in key searches and as the certificate without a DNS name.
    sign_ = make_cert({.subject = {cn("ORG signing")},
                       .key = sign_key_->get(),
                       .issuer = ca_.get(),
                       .issuer_key = ca_key_->get(),
                       .serial = 3});
  }
  void TearDown() override { ERR_clear_error(); }

  static KeyPtr *ca_key_, *org_key_, *sign_key_, *other_key_;
  CertPtr ca_, ca_noski_, other_ca_, org_, sign_;
};
KeyPtr *Certs::ca_key_, *Certs::org_key_, *Certs::sign_key_, *Certs::other_key_;

using ImprintPtr = kavo::asn1::ImprintPtr;

// Hashes the DER encoding of the whole certificate. The result carries the digest algorithm beside
// the digest bytes, and the caller owns it.
ImprintPtr imprint_of(X509 *cert, const EVP_MD *md) {
  return ImprintPtr(UTIL_hashDEREncoding(ASN1_ITEM_rptr(X509), md, cert));
}

TEST_F(Certs, FindByDigestWithEachDigest) {
  // The leading null entry checks that the search steps over holes in the list.
  auto list = cert_stack({nullptr, ca_.get(), org_.get(), sign_.get()});
  // The digest is chosen by the imprint, not by the caller, so one list must answer for several
  // algorithms.
  for (const EVP_MD *md : {EVP_sha1(), EVP_sha256(), EVP_sha512(), EVP_md5()}) {
    SCOPED_TRACE(EVP_MD_get0_name(md));
    EXPECT_EQ(CERT_findByDigest(list.get(), imprint_of(org_.get(), md).get()),
              org_.get());
    EXPECT_EQ(CERT_findByDigest(list.get(), imprint_of(sign_.get(), md).get()),
              sign_.get());
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certs, FindByDigestFailures) {
  auto list = cert_stack({ca_.get(), org_.get()});
  // Not in the list.
  EXPECT_EQ(
      CERT_findByDigest(list.get(), imprint_of(sign_.get(), EVP_sha1()).get()),
      nullptr);
  EXPECT_EQ(newest_util_reason(), UTIL_R_CERT_NOT_FOUND);

  // Explicit NULL parameters make another encoding: no match.
  ImprintPtr with_null = imprint_of(org_.get(), EVP_sha1());
  // The digest bytes stay those of org_, so the mismatch comes from the algorithm identifier
  // alone.
  X509_ALGOR_set0(with_null->hashAlgorithm, OBJ_nid2obj(NID_sha1), V_ASN1_NULL,
                  nullptr);
  EXPECT_EQ(CERT_findByDigest(list.get(), with_null.get()), nullptr);
  EXPECT_EQ(newest_util_reason(), UTIL_R_CERT_NOT_FOUND);

  // An OID without a NID.
  ImprintPtr unknown = imprint_of(org_.get(), EVP_sha1());
  // The second argument 1 accepts only dotted numbers. X509_ALGOR_set0 takes over the new object,
  // so it is not freed here.
  X509_ALGOR_set0(unknown->hashAlgorithm, OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1),
                  V_ASN1_UNDEF, nullptr);
  EXPECT_EQ(CERT_findByDigest(list.get(), unknown.get()), nullptr);
  EXPECT_EQ(newest_util_reason(), UTIL_R_DIGEST_DOES_NOT_CONTAIN_ALGORITHM);

  // A NID that names no digest.
  ImprintPtr not_digest = imprint_of(org_.get(), EVP_sha1());
  X509_ALGOR_set0(not_digest->hashAlgorithm, OBJ_nid2obj(NID_rsaEncryption),
                  V_ASN1_UNDEF, nullptr);
  EXPECT_EQ(CERT_findByDigest(list.get(), not_digest.get()), nullptr);
  EXPECT_EQ(newest_util_reason(), UTIL_R_DIGEST_ALGORITHM_IS_NOT_SUPPORTED);
}

TEST_F(Certs, FindIssuerByKeyIdentifiers) {
  // A null and a CA with a different key identifier precede the issuer; neither may end the
  // search.
  auto trusted = cert_stack({nullptr, other_ca_.get(), ca_.get()});
  EXPECT_EQ(CERT_findIssuer(trusted.get(), org_.get()), ca_.get());
  // 0 means the identifiers were read and differ; an identifier that cannot be read gives -1
  // instead.
  EXPECT_EQ(CERT_isIssuer(org_.get(), other_ca_.get()), 0);

  auto unrelated = cert_stack({other_ca_.get()});
  EXPECT_EQ(CERT_findIssuer(unrelated.get(), org_.get()), nullptr);
  EXPECT_EQ(newest_util_reason(), UTIL_R_ISSUER_NOT_FOUND);
}

TEST_F(Certs, FindIssuerStopsAtUnreadableCandidate) {
  // The CA without subject key identifier comes first: the search ends
  // there even though the issuer follows.
  auto trusted = cert_stack({ca_noski_.get(), ca_.get()});
  EXPECT_EQ(CERT_findIssuer(trusted.get(), org_.get()), nullptr);
  EXPECT_EQ(newest_util_reason(), UTIL_R_ERROR_CHECKING_CERTIFICATE);
  // ERR_peek_error returns the oldest entry, here the cause, while the newest one is the summary
  // added by the search.
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()),
            UTIL_R_CANNOT_READ_SUBJECT_KEY_IDENTIFIER);
  ERR_clear_error();

  // A self-signed certificate has no authority key identifier.
  EXPECT_EQ(CERT_isIssuer(ca_.get(), ca_.get()), -1);
  // ca_ does have a subject key identifier, so this failure can only concern the authority side.
  EXPECT_EQ(newest_util_reason(), UTIL_R_CANNOT_READ_AUTHORITY_KEY_IDENTIFIER);
}

TEST_F(Certs, FindByKeyIdentifier) {
  OctetPtr org_id(CERT_getSubjectKeyId(org_.get()));
  ASSERT_TRUE(org_id);
  auto list = cert_stack({nullptr, ca_.get(), org_.get()});
  EXPECT_EQ(CERT_findByKeyIdentifier(list.get(), org_id.get()), org_.get());

  OctetPtr missing(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(missing.get(),
                        reinterpret_cast<const unsigned char *>("\x01\x02"), 2);
  EXPECT_EQ(CERT_findByKeyIdentifier(list.get(), missing.get()), nullptr);
  EXPECT_EQ(newest_util_reason(), UTIL_R_CERT_NOT_FOUND);
  ERR_clear_error();

  // A certificate without one ends the search quietly.
  auto stops = cert_stack({ca_noski_.get(), org_.get()});
  // org_ would match but comes second and is not reached. Unlike CERT_findIssuer, which queues
  // errors at such a certificate, this search reports nothing.
  EXPECT_EQ(CERT_findByKeyIdentifier(stops.get(), org_id.get()), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certs, KeyIdentifiersReadAsWritten) {
  OctetPtr ski(CERT_getSubjectKeyId(ca_.get()));
  OctetPtr aki(CERT_getAuthorityKeyId(org_.get()));
  ASSERT_TRUE(ski && aki);
  // The pointer from X509_get0_subject_key_id belongs to the certificate, whereas ski and aki are
  // owned copies to free.
  EXPECT_EQ(
      ASN1_OCTET_STRING_cmp(ski.get(), X509_get0_subject_key_id(ca_.get())), 0);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski.get(), aki.get()), 0);
  // A missing identifier gives null without an error, so callers must test the pointer, not the
  // queue.
  EXPECT_EQ(CERT_getSubjectKeyId(ca_noski_.get()), nullptr);
  EXPECT_EQ(CERT_getAuthorityKeyId(ca_.get()), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certs, SignatureAndKeyMatch) {
  EXPECT_EQ(CERT_isSignedBy(org_.get(), ca_.get()), 1);
  EXPECT_EQ(CERT_isSignedBy(org_.get(), other_ca_.get()), 0);
  // A failed signature check can leave OpenSSL entries behind, which would spoil the empty-queue
  // assertions below.
  ERR_clear_error();

  // sign_ comes first and has the right issuer but the wrong key, so matching the issuer alone
  // would return the wrong certificate.
  auto list = cert_stack({nullptr, sign_.get(), org_.get()});
  EXPECT_EQ(CERT_findByKeyAndIssuer(list.get(), org_key_->get(), ca_.get()),
            org_.get());
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The key fits org_, but other_ca_ did not sign it. The miss is silent: null and an empty queue.
  EXPECT_EQ(
      CERT_findByKeyAndIssuer(list.get(), org_key_->get(), other_ca_.get()),
      nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certs, DnsNameIsTheFirstDnsEntry) {
  // IP address first, then the DNS name with capitals.
  EXPECT_EQ(text_or_null(CERT_get_dnsname(org_.get())), "Org.Example");
  // The certificate's name is compared in lower case while the argument is taken as it is, so
  // callers must pass a lower-case name.
  EXPECT_EQ(CERT_check_dnsname(org_.get(), "org.example"), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);

  // In turn: capitals as in the certificate, one letter short, a trailing dot, and an empty name.
  // Only an exact lower-case match counts.
  struct Case {
    const char *name;
  } rejected[] = {{"Org.Example"}, {"org.exampl"}, {"org.example."}, {""}};
  for (const Case &c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CERT_check_dnsname(org_.get(), c.name), 0);
    EXPECT_EQ(newest_util_reason(), UTIL_R_INVALID_DNS_NAME);
    ERR_clear_error();
  }
  EXPECT_EQ(CERT_check_dnsname(nullptr, "org.example"), 0);
  EXPECT_EQ(CERT_check_dnsname(org_.get(), nullptr), 0);
}

TEST_F(Certs, DnsNameOverSeveralExtensions) {
  // The first extension holds only an IP address, so the reader must go on to the second; the
  // third shows that it stops at the first DNS name.
  CertPtr several =
      make_cert({.subject = {cn("x")},
                 .key = org_key_->get(),
                 .extensions = {{NID_subject_alt_name, "IP:10.0.0.1"},
                                {NID_subject_alt_name, "DNS:first.example"},
                                {NID_subject_alt_name, "DNS:second.example"}}});
  EXPECT_EQ(text_or_null(CERT_get_dnsname(several.get())), "first.example");

  // No subjectAltName at all: nothing, and nothing queued.
  EXPECT_EQ(CERT_get_dnsname(sign_.get()), nullptr);
  // A certificate without a DNS name is refused silently, whereas a name that differs queues
  // UTIL_R_INVALID_DNS_NAME.
  EXPECT_EQ(CERT_check_dnsname(sign_.get(), "org.example"), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certs, DnsNameWithNulNeverMatches) {
  // The length is explicit because a C string would end at the NUL: 11 bytes of "org.example", the
  // NUL and 5 bytes of ".evil" make 17. Cut at the NUL, the name would equal the one checked
  // below.
  CertPtr nul =
      make_cert({.subject = {cn("x")},
                 .key = org_key_->get(),
                 .raw_dns_names = {std::string("org.example\0.evil", 17)}});
  EXPECT_EQ(CERT_get_dnsname(nul.get()), nullptr);
  EXPECT_EQ(CERT_check_dnsname(nul.get(), "org.example"), 0);
  EXPECT_EQ(newest_util_reason(), UTIL_R_INVALID_DNS_NAME);
}

TEST_F(Certs, SubjectAttributes) {
  struct Case {
    const char *what;
    // In the conversion case, BMPString bytes 00 D5 00 6B and Latin-1 bytes D5 6B spell the same
    // two characters, so both become C3 95 6B in UTF-8.
    std::vector<NameEntry> subject;
    const char *dn, *cn, *org;
  } cases[] = {
      {"first of two common names",
       {cn("first"), cn("second")},
       "(null)",
       "first",
       "(null)"},
      {"all three",
       {{NID_dnQualifier, V_ASN1_PRINTABLESTRING, "12345"},
        cn("name"),
        {NID_organizationName, V_ASN1_UTF8STRING, "Org \xC3\x95"}},
       "12345",
       "name",
       "Org \xC3\x95"},
      {"BMP and Latin-1 entries convert to UTF-8",
       {{NID_commonName, V_ASN1_BMPSTRING, std::string("\x00\xD5\x00k", 4)},
        {NID_organizationName, V_ASN1_T61STRING, "\xD5k"}},
       "(null)",
       "\xC3\x95k",
       "\xC3\x95k"},
      {"dnQualifier outside PrintableString",
       {{NID_dnQualifier, V_ASN1_UTF8STRING, "\xC3\xA4"}},
       "(null)",
       "(null)",
       "(null)"},
      {"organisation holding a NUL",
       {{NID_organizationName, V_ASN1_UTF8STRING, std::string("Org\0x", 5)}},
       "(null)",
       "(null)",
       "(null)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CertPtr cert = make_cert({.subject = c.subject, .key = org_key_->get()});
    EXPECT_EQ(text_or_null(CERT_get_subject_dn(cert.get())), c.dn);
    EXPECT_EQ(text_or_null(CERT_get_subject_cn(cert.get())), c.cn);
    EXPECT_EQ(text_or_null(CERT_get_organization(cert.get())), c.org);
    // Holds for the refused values too: a wrong string type or an embedded NUL reads like an
    // absent attribute.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(Certs, NameReadersGiveTypedStrings) {
  ASN1_STRING *out = nullptr;
  // org_ has no dnQualifier, so out must stay null.
  CERT_getNameDnQualifier(X509_get_subject_name(org_.get()), &out);
  EXPECT_EQ(out, nullptr);
  CERT_getNameOrganization(X509_get_subject_name(org_.get()), &out);
  // Takes ownership before the assertion, which may leave the test early.
  StringPtr owned(out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ASN1_STRING_type(out), V_ASN1_UTF8STRING);
}

TEST(CertStringTypes, InputForms) {
  struct Case {
    int type;
    int form;
  } cases[] = {
      {V_ASN1_UTF8STRING, MBSTRING_UTF8},
      {V_ASN1_PRINTABLESTRING, MBSTRING_UTF8},
      {V_ASN1_UNIVERSALSTRING, MBSTRING_UNIV},
      {V_ASN1_BMPSTRING, MBSTRING_BMP},
      {V_ASN1_T61STRING, MBSTRING_ASC},
      {V_ASN1_IA5STRING, MBSTRING_ASC},
  };
  for (const Case &c : cases) {
    // The string has a type but no content, so the result depends on the type alone.
    StringPtr s(ASN1_STRING_type_new(c.type));
    EXPECT_EQ(CERT_stringTypeToMbFlag(s.get()), c.form) << c.type;
  }
}

}  // namespace
