// Certificate making, every certificate read back by openssl x509 -text,
// openssl verify, dumpasn1 and python3-cryptography (cert_describe.py).
#include "proxylib/security/certmake.h"

#include <stdio.h>
#include <time.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/util_err.h"
#include "tests/support/pki.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"

namespace {

namespace pki = kavo::test::pki;
using pki::CertPtr;
using pki::KeyPtr;

// Makes self-signed and issued certificates and judges them by readers that share no code with the
// maker. describe() saves a certificate, requires that openssl and dumpasn1 accept it, and returns
// a Python script's text, one property to a line, in which has_line() looks for exact lines.
// verify() asks openssl whether a chain holds. IssueTest adds a signer certificate and self-signed
// requests, the input of CERT_sign_cert. Refusals are recognised by the newest error reason, which
// is why the queue is cleared before them.
constexpr const char *kOid_C = "2.5.4.6:PrintableString:XX";
constexpr const char *kSki = "2.5.29.14";
constexpr const char *kKeyUsage = "2.5.29.15";
constexpr const char *kSan = "2.5.29.17";
constexpr const char *kIan = "2.5.29.18";
constexpr const char *kBasic = "2.5.29.19";
constexpr const char *kAki = "2.5.29.35";
constexpr const char *kQc = "1.3.6.1.5.5.7.1.3";
// SEQUENCE { SEQUENCE { QcCompliance }, SEQUENCE { QcSSCD } }.
constexpr const char *kQcValue = "30143008060604008e4601013008060604008e460104";

// Output and exit status of a shell command.
std::string shell(const std::string &command, int *status = nullptr) {
  // Standard error is captured too, so a tool's complaint shows up in the failure message.
  kavo::test::ProgramRun run =
      kavo::test::run_shell(command, kavo::test::Stderr::kWithOutput);
  if (status) *status = run.status;
  return run.out;
}

// The last error is the one added by the outermost function, on top of the causes below it.
// Peeking leaves the queue as it is; an empty string means no error or one without registered
// text.
std::string newest_reason() {
  const char *r = ERR_reason_error_string(ERR_peek_last_error());
  return r ? r : "";
}

// Both keys are made once for the suite and shared by its tests; the tests must not free them.
class CertMakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = pki::test_key("org").release();
    signer_key_ = pki::test_key("signer").release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(signer_key_);
  }
  void SetUp() override {
    // The tests compare reasons as text, and newest_reason() finds none until the strings are
    // loaded.
    ERR_load_UTIL_strings();
    ERR_clear_error();
  }

  // Writes the certificate as DER and PEM under name.
  std::string save(X509 *cert, const std::string &name) {
    kavo::test::write_file(dir_.file(name + ".der"), pki::der_of(cert));
    kavo::test::write_file(dir_.file(name + ".pem"), pki::pem_of(cert));
    // The path comes back without its ending; callers add .pem or .der.
    return dir_.file(name);
  }
  // The python description, after openssl and dumpasn1 read the
  // certificate without complaint.
  std::string describe(X509 *cert, const std::string &name = "c") {
    // Calls with the default name overwrite the same files, so a certificate whose file is needed
    // later has to be described last or under a name of its own.
    std::string path = save(cert, name);
    int status = -1;
    std::string text =
        shell("openssl x509 -noout -text -in " + path + ".pem", &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    std::string asn1 = shell("dumpasn1 -z " + path + ".der", &status);
    EXPECT_EQ(status, 0) << asn1;
    // dumpasn1 can report oddities and still finish, so its summary line is checked besides the
    // exit status.
    EXPECT_NE(asn1.find("0 warnings, 0 errors"), std::string::npos) << asn1;
    std::string out =
        shell("/usr/bin/python3 " + kavo::test::source_dir() +
                  "/tests/proxylib/security/cert_describe.py " + path + ".der",
              &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  // openssl verify of cert against the trusted certificates (and
  // untrusted intermediates): its output.
  std::string verify(X509 *cert, std::vector<X509 *> trusted,
                     std::vector<X509 *> untrusted = {}) {
    std::string bundle, chain;
    for (X509 *t : trusted) bundle += pki::pem_of(t);
    for (X509 *u : untrusted) chain += pki::pem_of(u);
    kavo::test::write_file(dir_.file("trusted.pem"), bundle);
    kavo::test::write_file(dir_.file("chain.pem"), chain);
    std::string path = save(cert, "leaf");
    // The text is returned, not the status, so a test can look for ": OK" or for a particular
    // error. The -untrusted option is given only when there are intermediates.
    return shell(
        "openssl verify -CAfile " + dir_.file("trusted.pem") +
        (untrusted.empty() ? "" : " -untrusted " + dir_.file("chain.pem")) +
        " " + path + ".pem");
  }

  kavo::test::TempDir dir_;
  static EVP_PKEY *key_, *signer_key_;
};

EVP_PKEY *CertMakeTest::key_;
EVP_PKEY *CertMakeTest::signer_key_;

// The added newline lets the first line match as well. Comparing whole lines keeps "serial=4711"
// from matching "serial=47110".
bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(CertMakeTest, OrganisationOnly) {
  time_t now = time(nullptr);
  // With the optional names null, the subject is left with country and organisation, and the
  // serial number is generated.
  CertPtr cert(CERT_self_sign_basic(key_, key_, "Org One", nullptr, nullptr,
                                    nullptr, 0, 0));
  ASSERT_TRUE(cert);
  std::string d = describe(cert.get());
  EXPECT_TRUE(has_line(
      d, std::string("subject=") + kOid_C + "|2.5.4.10:UTF8String:Org One"))
      << d;
  EXPECT_TRUE(has_line(d, "version=v3"));
  // The validity is a fixed span, independent of the clock.
  EXPECT_TRUE(has_line(d, "validity=1977-01-01T01:01:01..2037-01-01T01:01:01"));
  EXPECT_TRUE(has_line(d, "digest=sha1"));
  // 20 digits beginning with the local date.
  struct tm local;
  char date[16];
  localtime_r(&now, &local);
  strftime(date, sizeof date, "%Y%m%d", &local);
  size_t at = d.find("serial=");
  // "serial=" is seven characters long, and the number runs to the end of the line.
  std::string serial = d.substr(at + 7, d.find('\n', at) - at - 7);
  EXPECT_EQ(serial.size(), 20u);
  EXPECT_EQ(serial.substr(0, 8), date);
  // Self-signed: its own key id as authority key id, no keyUsage.
  EXPECT_TRUE(has_line(d, std::string("ext=") + kSki + ":0:frompubkey")) << d;
  // Just the beginning is compared, because the key id itself depends on the key.
  EXPECT_NE(d.find(std::string("ext=") + kAki + ":0:keyid="),
            std::string::npos);
  EXPECT_EQ(d.find(kKeyUsage), std::string::npos);
  EXPECT_EQ(d.find(kSan), std::string::npos);
  EXPECT_NE(verify(cert.get(), {cert.get()}).find(": OK"), std::string::npos);
}

TEST_F(CertMakeTest, SelfSignedExtensionsAndDigests) {
  // Null and empty differ by field. An empty cn or dnq still makes an attribute with an empty
  // value, while null leaves it out; an empty dns or ip counts as absent, so the third case has no
  // subjectAltName.
  struct Case {
    const char *dns, *ip, *cn, *dnq;
    int sha1, key_usage, qualified;
    std::vector<std::string> lines;
  } cases[] = {
      {"host.example",
       "192.0.2.7",
       "Server",
       "Q1",
       0,
       0x80,
       0,
       {std::string("subject=") + kOid_C +
            "|2.5.4.10:UTF8String:Org|2.5.4.3:UTF8String:Server"
            "|2.5.4.46:PrintableString:Q1",
        "digest=sha512",
        std::string("ext=") + kSan + ":0:DNS:host.example,IP:192.0.2.7",
        std::string("ext=") + kIan + ":0:DNS:host.example,IP:192.0.2.7",
        std::string("ext=") + kKeyUsage + ":1:digital_signature"}},
      {nullptr,
       "2001:db8::1",
       "",
       nullptr,
       1,
       0x80 | 0x20 | 0x08,
       1,
       {std::string("subject=") + kOid_C +
            "|2.5.4.10:UTF8String:Org|2.5.4.3:UTF8String:",
        "digest=sha1", std::string("ext=") + kSan + ":0:IP:2001:db8::1",
        std::string("ext=") + kKeyUsage +
            ":1:digital_signature,key_encipherment,key_agreement",
        std::string("ext=") + kQc + ":0:" + kQcValue}},
      {"",
       "",
       nullptr,
       "",
       1,
       0,
       0,
       {std::string("subject=") + kOid_C +
        "|2.5.4.10:UTF8String:Org|2.5.4.46:PrintableString:"}},
  };
  for (const auto &c : cases) {
    CertPtr cert(CERT_self_sign(key_, key_, "Org", c.dns, c.cn, "4711", c.dnq,
                                c.ip, c.sha1, c.key_usage, c.qualified));
    ASSERT_TRUE(cert) << newest_reason();
    std::string d = describe(cert.get());
    EXPECT_TRUE(has_line(d, "serial=4711"));
    for (const auto &line : c.lines)
      EXPECT_TRUE(has_line(d, line)) << line << "\n" << d;
    // An extension must be there exactly when its argument asks for it, so one that was not
    // requested fails the test too.
    EXPECT_EQ(d.find(kKeyUsage) != std::string::npos, c.key_usage != 0);
    EXPECT_EQ(d.find(kQc) != std::string::npos, c.qualified != 0);
    EXPECT_EQ(d.find(kSan) != std::string::npos,
              (c.dns && *c.dns) || (c.ip && *c.ip));
  }
}

TEST_F(CertMakeTest, DsaKeysSignWithSha1) {
  EVP_PKEY *raw = nullptr, *key = nullptr;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  // DSA takes two steps: the parameters are generated into raw, and the key is then generated from
  // them by a second context.
  ASSERT_TRUE(ctx && EVP_PKEY_paramgen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024) == 1 &&
              EVP_PKEY_paramgen(ctx, &raw) == 1);
  EVP_PKEY_CTX_free(ctx);
  ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr);
  ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_keygen(ctx, &key) == 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(raw);
  // Despite its name this holds the finished key, and frees it at the end.
  KeyPtr params(key);
  // The sha1 argument is 0, which gave SHA-512 in the test above; for a DSA key the result must be
  // SHA-1 all the same.
  CertPtr cert(CERT_self_sign(params.get(), params.get(), "Org", nullptr,
                              nullptr, "1", nullptr, nullptr, 0, 0, 0));
  ASSERT_TRUE(cert);
  std::string d = describe(cert.get());
  EXPECT_TRUE(has_line(d, "digest=sha1")) << d;
  // c.pem is the file describe() has just saved under its default name.
  EXPECT_NE(shell("openssl x509 -noout -text -in " + dir_.file("c.pem"))
                .find("Signature Algorithm: dsaWithSHA1"),
            std::string::npos);
}

TEST_F(CertMakeTest, SerialNumbersArePositiveLeadingDigits) {
  // Digits are read up to the first other character, so "12abc" becomes 12. Text without leading
  // digits fails in parsing, whereas "-5" and "0" parse and are turned down as values. The
  // 23-digit number is too large for 64 bits and must come through unchanged.
  struct Case {
    const char *text;
    const char *serial;  // null: refused with reason
    const char *reason;
  } cases[] = {
      {"123", "123", nullptr},
      {"12abc", "12", nullptr},
      {"98765432109876543210987", "98765432109876543210987", nullptr},
      {"abc", nullptr, "cannot parse serial number"},
      {"-5", nullptr, "cannot set serial number"},
      {"0", nullptr, "cannot set serial number"},
  };
  for (const auto &c : cases) {
    // Clears what the previous case left, so the reason found belongs to this one.
    ERR_clear_error();
    CertPtr cert(CERT_self_sign(key_, key_, "Org", nullptr, nullptr, c.text,
                                nullptr, nullptr, 0, 0, 0));
    if (!c.serial) {
      EXPECT_FALSE(cert) << c.text;
      EXPECT_EQ(newest_reason(), c.reason) << c.text;
      continue;
    }
    ASSERT_TRUE(cert) << c.text;
    // Converted through BIGNUM, because a serial number may exceed any native integer type.
    BIGNUM *bn =
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    char *dec = BN_bn2dec(bn);
    EXPECT_STREQ(dec, c.serial);
    OPENSSL_free(dec);
    BN_free(bn);
  }
  // The generated number is the caller's to free. Twenty digits also means that it does not begin
  // with a zero, which the conversion to decimal would drop.
  ASN1_INTEGER *made = genSerialNumber();
  ASSERT_TRUE(made);
  BIGNUM *bn = ASN1_INTEGER_to_BN(made, nullptr);
  char *dec = BN_bn2dec(bn);
  EXPECT_EQ(strlen(dec), 20u);
  OPENSSL_free(dec);
  BN_free(bn);
  ASN1_INTEGER_free(made);
}

TEST_F(CertMakeTest, NamesWithNulBytesAreRefused) {
  // The lengths are passed separately, so the byte after the NUL counts; read as a C string this
  // name would be just "O".
  const unsigned char org[] = {'O', 0, 'x'};
  const unsigned char ok[] = {'O', 'r', 'g'};
  const unsigned char bad_dnq[] = {'a', '@', 'b'};
  struct Case {
    const unsigned char *o;
    size_t ol;
    const unsigned char *cn;
    size_t cnl;
    const unsigned char *dnq;
    size_t dnql;
    bool made;
  } cases[] = {
      {ok, 3, nullptr, 0, nullptr, 0, true},
      {org, 3, nullptr, 0, nullptr, 0, false},
      {ok, 3, org, 3, nullptr, 0, false},
      {ok, 3, nullptr, 0, org, 3, false},
      // '@' is outside PrintableString.
      {ok, 3, nullptr, 0, bad_dnq, 3, false},
  };
  for (const auto &c : cases) {
    X509_NAME *name = CERT_makeName(c.o, c.ol, c.cn, c.cnl, c.dnq, c.dnql);
    EXPECT_EQ(name != nullptr, c.made);
    // Freeing null is harmless, so the refused cases need no branch.
    X509_NAME_free(name);
  }
}

// Adds what issuing needs: signer_, a self-signed certificate over signer_key_, and request(),
// which signs with key_. Issued certificates therefore carry key_'s public key and signer_key_'s
// signature.
class IssueTest : public CertMakeTest {
 protected:
  void SetUp() override {
    // The base class loads the error strings and clears the queue, so it goes first.
    CertMakeTest::SetUp();
    // The signer may sign certificates and CRLs, which openssl verify requires of an issuer. Its
    // DNS name reappears as the issuerAltName of what it issues.
    signer_.reset(CERT_self_sign(
        signer_key_, signer_key_, "Central", "ca.example", "Signer", nullptr,
        nullptr, nullptr, 0, KU_KEY_CERT_SIGN | KU_CRL_SIGN, 0));
    ASSERT_TRUE(signer_);
  }
  // A self-signed request with the org key.
  CertPtr request(std::vector<pki::NameEntry> subject,
                  std::vector<std::pair<int, std::string>> extensions,
                  bool key_id = true) {
    // The subject key id can be switched off, because a request without one has to be refused.
    return pki::make_cert({.subject = subject,
                           .key = key_,
                           .subject_key_id = key_id,
                           .authority_key_id = false,
                           .extensions = extensions});
  }
  CertPtr signer_;
};

TEST_F(IssueTest, IssuedCertificatesAreEndEntities) {
  // The request asks for more than it may get: a locality, an IP address, CA rights and
  // certificate signing are all missing from the lines expected below.
  CertPtr req =
      request({{NID_organizationName, MBSTRING_UTF8, "Org Two"},
               pki::common_name("Member"),
               {NID_dnQualifier, MBSTRING_ASC, "D7"},
               {NID_localityName, MBSTRING_UTF8, "dropped"}},
              {{NID_subject_alt_name, "DNS:member.example,IP:192.0.2.9"},
               {NID_basic_constraints, "critical,CA:TRUE"},
               {NID_key_usage,
                "critical,digitalSignature,keyEncipherment,keyCertSign"}});
  ASSERT_TRUE(req);
  CertPtr cert(CERT_sign_cert(req.get(), signer_.get(), signer_key_));
  ASSERT_TRUE(cert) << newest_reason();
  std::string d = describe(cert.get());
  // Saved under a second name, so that the issued certificate's files stay in place.
  std::string signer = describe(signer_.get(), "signer");
  std::string lines[] = {
      std::string("subject=") + kOid_C +
          "|2.5.4.10:UTF8String:Org Two|2.5.4.3:UTF8String:Member"
          "|2.5.4.46:PrintableString:D7",
      std::string("issuer=") + kOid_C +
          "|2.5.4.10:UTF8String:Central|2.5.4.3:UTF8String:Signer",
      "digest=sha1",
      std::string("ext=") + kSki + ":0:frompubkey",
      std::string("ext=") + kSan + ":0:DNS:member.example",
      std::string("ext=") + kIan + ":0:DNS:ca.example",
      // The issuer grants neither a CA nor certificate signing.
      std::string("ext=") + kKeyUsage + ":1:digital_signature,key_encipherment",
      std::string("ext=") + kBasic + ":1:ca=False",
  };
  for (const auto &line : lines)
    EXPECT_TRUE(has_line(d, line)) << line << "\n" << d;
  // The authority key id is the signer's subject key id.
  size_t at = signer.find(std::string("ext=") + kAki + ":0:keyid=");
  ASSERT_NE(at, std::string::npos);
  // Takes the text from "ext=" up to the first blank. The signer is self-signed, so its authority
  // key id is its own key id, and the same text has to appear in the issued certificate.
  std::string keyid = signer.substr(at, signer.find(' ', at) - at);
  EXPECT_NE(d.find(keyid), std::string::npos) << keyid << "\n" << d;
  EXPECT_NE(verify(cert.get(), {signer_.get()}).find(": OK"),
            std::string::npos);

  // A certificate signed with the issued one's key does not verify: the
  // issued certificate is no CA.
  CertPtr below = pki::make_cert({.subject = {pki::common_name("below")},
                                  .key = signer_key_,
                                  .issuer = cert.get(),
                                  .issuer_key = key_});
  // The issued certificate is passed as an untrusted intermediate, so the chain can be built and
  // fails for its missing CA right, not for a missing issuer.
  std::string out = verify(below.get(), {signer_.get()}, {cert.get()});
  EXPECT_EQ(out.find(": OK"), std::string::npos) << out;
  EXPECT_NE(out.find("invalid CA certificate"), std::string::npos) << out;
}

// The platform's TLS contexts refuse SHA-1-signed certificates at their
// security level (self-signed ones are not judged by their signature):
// issued certificates, always SHA-1, do not serve TLS.
TEST_F(IssueTest, TlsContextsTakeSha512NotSha1Signatures) {
  CertPtr req = request({{NID_organizationName, MBSTRING_UTF8, "Org"}},
                        {{NID_subject_alt_name, "DNS:tls.example"}});
  CertPtr issued(CERT_sign_cert(req.get(), signer_.get(), signer_key_));
  // With the sha1 argument at 0 this one is signed with SHA-512, whereas issuing uses SHA-1.
  CertPtr own(CERT_self_sign(key_, key_, "Org", "tls.example", nullptr, nullptr,
                             nullptr, nullptr, 0, 0, 0));
  ASSERT_TRUE(issued && own);
  struct Case {
    X509 *cert;
    int used;
  } cases[] = {{own.get(), 1}, {issued.get(), 0}};
  for (const auto &c : cases) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, c.cert), c.used);
    if (!c.used) {
      // The reason is checked too, so that a refusal for another cause does not pass.
      EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_CA_MD_TOO_WEAK);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }
}

TEST_F(IssueTest, RequestsThatAreRefused) {
  // A valid organisation and a valid dNSName are shared by the cases, so a case differs from an
  // acceptable request in one point.
  const std::vector<pki::NameEntry> org = {
      {NID_organizationName, MBSTRING_UTF8, "Org"}};
  const std::pair<int, std::string> san = {NID_subject_alt_name,
                                           "DNS:member.example"};
  // An IP address alone does not satisfy the need for a dNSName. The organisation with the NUL is
  // given as a ready UTF8String of three bytes. The request for CA key usages alone fails because
  // nothing is left once those are taken away.
  struct Case {
    const char *what;
    CertPtr req;
    const char *reason;
  } cases[] = {
      {"no dNSName", request(org, {{NID_subject_alt_name, "IP:192.0.2.1"}}),
       "mandatory extension is missing"},
      {"no key id", request(org, {san}, false),
       "mandatory extension is missing"},
      {"no organisation", request({pki::common_name("x")}, {san}),
       "organization name is missing"},
      {"NUL in organisation",
       request(
           {{NID_organizationName, V_ASN1_UTF8STRING, std::string("O\0x", 3)}},
           {san}),
       "cannot create subject name"},
      {"only CA key usages",
       request(org, {san, {NID_key_usage, "critical,keyCertSign,cRLSign"}}),
       "cannot setup extensions"},
      {"issued by another",
       pki::make_cert({.subject = org,
                       .key = key_,
                       .issuer = signer_.get(),
                       .issuer_key = signer_key_,
                       .extensions = {san}}),
       "request is not selfsigned"},
  };
  // Taken by reference, since a case owns its request and cannot be copied.
  for (auto &c : cases) {
    // A request that could not be made would also lead to a null certificate, so it is ruled out
    // first.
    ASSERT_TRUE(c.req) << c.what;
    ERR_clear_error();
    CertPtr cert(CERT_sign_cert(c.req.get(), signer_.get(), signer_key_));
    EXPECT_FALSE(cert) << c.what;
    EXPECT_EQ(newest_reason(), c.reason) << c.what;
  }
  // A request whose signature does not verify with its own key.
  CertPtr forged = request(org, {san});
  // Signing again with the signer's key leaves subject, issuer and public key as they were, so the
  // names still look self-signed and only the signature check can notice.
  ASSERT_TRUE(X509_sign(forged.get(), signer_key_, EVP_sha256()));
  EXPECT_FALSE(CERT_sign_cert(forged.get(), signer_.get(), signer_key_));
  EXPECT_EQ(newest_reason(), "request is not selfsigned");
}

}  // namespace
