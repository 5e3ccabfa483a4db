/*
 * Tests signed messages from creation to verification, and checks the result against the openssl
 * command. soap_of() wraps XML, SIGM_create hashes it and SIGM_sign signs it; signed_query() does
 * this and then reads the DER back, so tests look at a message as a receiver would. Verification
 * gives 1 for a good message, 0 for a mismatch and -1 when it cannot be decided, for instance
 * without a body. The SignedMessage fixture shares two signers and a scratch directory within a
 * process; the keys themselves are kept on disk by pki_dir(). Further tests cover attachments,
 * batch signatures and bodies that are borrowed rather than copied.
 */
#include "proxylib/security/signedmessage.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::SigmPtr;
using kavo::test::read_file;
using kavo::test::TempDir;
using kavo::test::write_file;

using KeyPtr = kavo::PKeyPtr;
using CertPtr = kavo::X509Ptr;
using BytesPtr = kavo::OpenSSLPtr<>;
using kavo::SoapPtr;

const char kQuery[] =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<soap-env:Envelope "
    "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap-env:Header>"
    "<ns0:consumer xmlns:ns0=\"http://tuvan.example.org/xsd/tuvan.xsd\">demo"
    "</ns0:consumer>"
    "<ns1:producer xmlns:ns1=\"http://tuvan.example.org/xsd/tuvan.xsd\">demo"
    "</ns1:producer>"
    "<ns2:userId xmlns:ns2=\"http://tuvan.example.org/xsd/tuvan.xsd\">"
    "EE37702211234</ns2:userId>"
    "<ns3:id xmlns:ns3=\"http://tuvan.example.org/xsd/tuvan.xsd\">q-3</ns3:id>"
    "<ns4:service xmlns:ns4=\"http://tuvan.example.org/xsd/tuvan.xsd\">"
    "demo.lookup.v1</ns4:service>"
    "<ns5:issue xmlns:ns5=\"http://tuvan.example.org/xsd/tuvan.xsd\">case 9"
    "</ns5:issue>"
    "</soap-env:Header><soap-env:Body>"
    "<ns0:lookup xmlns:ns0=\"http://demo.example.org/producer\"><request>"
    "<code>11223344</code></request></ns0:lookup>"
    "</soap-env:Body></soap-env:Envelope>";

// Runs a program and reports only success or failure. The pointers in argv refer to strings held
// by args, which live through the call, and the list must end with a null. Errors queued on the
// way are dropped so that they do not mix with the reasons a test checks.
bool run(std::initializer_list<std::string> args) {
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int ok = UTIL_runProgram(argv.data(), nullptr, 0, 60);
  ERR_clear_error();
  return ok == 1;
}

// A signer made by the openssl command, the way an operator would.
struct Signer {
  KeyPtr key;
  CertPtr cert;
  std::string cert_path;
  std::string pubkey_path;
};

// Writes three files for a name: the key, a self-signed certificate and the bare public key, which
// "openssl dgst -verify" needs. The second command reads the certificate made by the first, so it
// runs only if that succeeded. The long validity suits files that are kept between runs.
bool generate_signer(const std::string &dir, const std::string &name) {
  std::string base = dir + "/" + name;
  return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
              "-nodes", "-sha256", "-days", "3650", "-subj", "/CN=" + name,
              "-keyout", base + ".key", "-out", base + ".pem"}) &&
         run({"/usr/bin/openssl", "x509", "-in", base + ".pem", "-pubkey",
              "-noout", "-out", base + ".pub"});
}

// Key generation dominates the run time and every test case runs in a
// process of its own, so the keys are made once per build tree, beside
// the test binary, and reused.  Racing processes each make a set and keep
// whichever was renamed into place first.
std::string pki_dir() {
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::path dir = exe.parent_path() / "signedmessage_test.pki";
  // Since the directory appears through a rename, its existence means that the whole set is there.
  if (std::filesystem::exists(dir)) return dir;
  // The temporary directory is a sibling of the final one, so the rename stays within one file
  // system and happens in one step. mkdtemp replaces the X's inside this string.
  std::string tmp = (exe.parent_path() / "signedmessage_test.XXXXXX").string();
  if (mkdtemp(tmp.data()) == nullptr) return "";
  bool made = generate_signer(tmp, "signer") && generate_signer(tmp, "other");
  // The rename fails if another process has already put its non-empty directory there; this
  // process then throws its own set away.
  if (!made || rename(tmp.c_str(), dir.c_str()) != 0)
    std::filesystem::remove_all(tmp);
  // Checking for the directory, not for the rename, gives the losing process the winner's path.
  return std::filesystem::exists(dir) ? dir.string() : "";
}

// A file that does not parse leaves a null key or certificate, which SetUpTestSuite asserts
// against.
Signer load_signer(const std::string &dir, const std::string &name) {
  Signer s;
  s.cert_path = dir + "/" + name + ".pem";
  s.pubkey_path = dir + "/" + name + ".pub";
  BIO *b = BIO_new_file((dir + "/" + name + ".key").c_str(), "r");
  s.key.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  b = BIO_new_file(s.cert_path.c_str(), "r");
  s.cert.reset(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return s;
}

std::string der_of(const SIGM *sm) {
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(sm, &der);
  // Takes over the buffer at once, so it is freed on success and failure alike. The returned
  // string is a copy.
  BytesPtr owned(der);
  return len > 0 ? std::string(reinterpret_cast<char *>(der), len) : "";
}

// Encodes part of a message on its own, such as the part that is signed. The cast drops the type,
// so the caller must pass the ASN1_ITEM that belongs to the object.
template <class T>
std::string encode(const ASN1_ITEM *it, const T *object) {
  unsigned char *der = nullptr;
  int len =
      ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(object), &der, it);
  BytesPtr owned(der);
  return len > 0 ? std::string(reinterpret_cast<char *>(der), len) : "";
}

// The caller owns the result, which is null when the bytes are refused.
SIGM *reread(const std::string &der) {
  return SIGM_readFromDER(reinterpret_cast<const unsigned char *>(der.data()),
                          der.size());
}

// Hands the reader a heap copy that it takes over, also when it refuses the bytes, so nothing is
// freed here. The extra byte keeps the allocation from being zero bytes long, for which
// OPENSSL_malloc returns null.
SIGM *reread_owned(const std::string &der) {
  auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(der.size() + 1));
  if (!der.empty()) memcpy(copy, der.data(), der.size());
  return SIGM_readFromOwnedDER(copy, der.size());
}

SoapPtr soap_of(const std::string &xml) {
  SoapPtr m(SOAPM_new(0));
  m->xml = OPENSSL_strdup(xml.c_str());
  return m;
}

// The newest queued UTIL reason, or 0.
int last_util_reason() {
  unsigned long e = ERR_peek_last_error();
  // Reason numbers are unique only within one library, so an error from another library counts as
  // 0 rather than as a chance match.
  if (ERR_GET_LIB(e) != ERRLIB_number(&UTIL_error_library)) return 0;
  return ERR_GET_REASON(e);
}

class SignedMessage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string pki = pki_dir();
    // An assertion here keeps the tests from using signers that could not be generated or loaded.
    ASSERT_FALSE(pki.empty());
    signer_ = new Signer(load_signer(pki, "signer"));
    other_ = new Signer(load_signer(pki, "other"));
    ASSERT_TRUE(signer_->key && signer_->cert && other_->key && other_->cert);
  }
  static void TearDownTestSuite() {
    delete other_;
    delete signer_;
    delete dir_;
  }
  void TearDown() override { ERR_clear_error(); }

  // A query signed with its body, through the DER and back.
  static SigmPtr signed_query(const EVP_MD *md, const std::string &xml) {
    SoapPtr soap = soap_of(xml);
    SigmPtr sm(SIGM_create(soap.get(), 1, md));
    EXPECT_TRUE(sm);
    // Signs with the digest that made the imprints; TamperingIsDetected shows that a mix of the
    // two is refused.
    EXPECT_EQ(SIGM_sign(sm.get(), signer_->key.get(), signer_->cert.get(), md),
              1);
    // The result comes from the DER alone and shares nothing with soap or sm, both of which end
    // here. It is null if the message cannot be read back.
    return SigmPtr(reread(der_of(sm.get())));
  }

  static TempDir *dir_;
  static Signer *signer_;
  static Signer *other_;
};
TempDir *SignedMessage::dir_;
Signer *SignedMessage::signer_;
Signer *SignedMessage::other_;

struct DigestCase {
  const char *name;
  // A function rather than its result, so the digest is looked up when the test runs and not while
  // the static table is built.
  const EVP_MD *(*md)();
  const char *dgst_flag;  // the openssl dgst option of the digest
  int sig_nid;
};

// gtest finds this by name and prints the digest's name in failures instead of the raw bytes of
// the struct.
void PrintTo(const DigestCase &c, std::ostream *os) { *os << c.name; }

class SignedMessageDigests : public SignedMessage,
                             public ::testing::WithParamInterface<DigestCase> {
};

TEST_P(SignedMessageDigests, RoundTripVerifies) {
  SigmPtr sm = signed_query(GetParam().md(), kQuery);
  ASSERT_TRUE(sm);
  // Only the certificate is passed in: the digest has to come from the message itself.
  EXPECT_EQ(SIGM_verifySignature(sm.get(), signer_->cert.get()), 1);
  const ASN1_OBJECT *oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, sm->message->signatureAlgorithm);
  EXPECT_EQ(OBJ_obj2nid(oid), GetParam().sig_nid);
  SoapPtr soap(SIGM_getSoapMessage(sm.get()));
  ASSERT_TRUE(soap);
  // The id is taken from the XML header of the body, so the body survived signing and encoding.
  EXPECT_STREQ(soap->query_id, "q-3");
}

// The signature and both imprints checked by the openssl command over the
// bytes that are signed and hashed.  A 10 KB body takes the long DER
// length form.
TEST_P(SignedMessageDigests, OpensslAgreesOnSignatureAndImprints) {
  // Spaces after the root element leave the XML well formed while they lengthen the body.
  std::string body = std::string(kQuery) + std::string(10 * 1024, ' ');
  SigmPtr sm = signed_query(GetParam().md(), body);
  ASSERT_TRUE(sm);
  const ASN1SignedMessage *m = sm->message;
  std::string tbs = dir_->file("tbs.der");
  std::string sig = dir_->file("sig.bin");
  // The signature covers the DER of tbsMessage, not the whole message and not the XML directly.
  write_file(tbs, encode(ASN1_ITEM_rptr(ASN1TBSMessage), m->tbsMessage));
  write_file(sig, std::string(reinterpret_cast<const char *>(
                                  ASN1_STRING_get0_data(m->signature)),
                              ASN1_STRING_length(m->signature)));
  EXPECT_TRUE(run({"/usr/bin/openssl", "dgst", GetParam().dgst_flag, "-verify",
                   signer_->pubkey_path, "-signature", sig, tbs}));

  // messageHash: the digest of tag 04, the DER length, then the XML.
  std::string octets = dir_->file("body.der");
  std::string digest = dir_->file("body.dgst");
  size_t n = body.size();
  // 0x82 announces two length bytes, high byte first, which fits lengths from 256 to 65535. A body
  // of 11000 bytes, 0x2af8, would give 04 82 2a f8.
  std::string header = {'\x04', '\x82', static_cast<char>(n >> 8),
                        static_cast<char>(n & 0xff)};
  write_file(octets, header + body);
  ASSERT_TRUE(run({"/usr/bin/openssl", "dgst", GetParam().dgst_flag, "-binary",
                   "-out", digest, octets}));
  // The tag and length are part of what is hashed, so hashing the XML alone would give another
  // value.
  const ASN1_OCTET_STRING *hashed = m->tbsMessage->messageHash->hashedMessage;
  EXPECT_EQ(
      read_file(digest),
      std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(hashed)),
                  ASN1_STRING_length(hashed)));

  // The certificate imprint: the digest of the certificate's DER.
  std::string cert_der = dir_->file("cert.der");
  ASSERT_TRUE(run({"/usr/bin/openssl", "x509", "-in", signer_->cert_path,
                   "-outform", "DER", "-out", cert_der}));
  ASSERT_TRUE(run({"/usr/bin/openssl", "dgst", GetParam().dgst_flag, "-binary",
                   "-out", digest, cert_der}));
  // The imprint binds the message to one certificate, and it uses the same digest as the message
  // hash.
  hashed = m->tbsMessage->certificate->hashedMessage;
  EXPECT_EQ(
      read_file(digest),
      std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(hashed)),
                  ASN1_STRING_length(hashed)));
}

TEST_P(SignedMessageDigests, HashIsTheSameWithAndWithoutBody) {
  SoapPtr soap = soap_of(kQuery);
  SigmPtr with(SIGM_create(soap.get(), 1, GetParam().md()));
  SigmPtr without(SIGM_create(soap.get(), 0, GetParam().md()));
  ASSERT_TRUE(with && without);
  EXPECT_EQ(without->message->messageBody, nullptr);
  // The message hash has to be the same in both, or a signature made without the body could not be
  // checked once the body is added.
  EXPECT_EQ(UTIL_compareASNObjects(ASN1_ITEM_rptr(ASN1MessageImprint),
                                   with->message->tbsMessage->messageHash,
                                   without->message->tbsMessage->messageHash),
            1);
  // The body sent apart and set on the receiving side verifies.
  ASSERT_EQ(SIGM_sign(without.get(), signer_->key.get(), signer_->cert.get(),
                      GetParam().md()),
            1);
  SigmPtr received(reread(der_of(without.get())));
  ASSERT_TRUE(received);
  // Without the body there is nothing to compare the hash with, so the answer is -1 and not the 0
  // of a mismatch.
  EXPECT_EQ(SIGM_verifySignature(received.get(), signer_->cert.get()), -1);
  // Setting the body computes the imprint again. With the same XML and digest it equals the signed
  // one, so the old signature still holds. The size leaves out the literal's closing NUL.
  ASSERT_EQ(SIGM_setSoapMessage(received.get(), kQuery, sizeof kQuery - 1,
                                GetParam().md()),
            1);
  EXPECT_EQ(SIGM_verifySignature(received.get(), signer_->cert.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    All, SignedMessageDigests,
    ::testing::Values(
        DigestCase{"SHA1", EVP_sha1, "-sha1", NID_sha1WithRSAEncryption},
        DigestCase{"SHA512", EVP_sha512, "-sha512",
                   NID_sha512WithRSAEncryption},
        // Nothing signs with MD5 any more, but such messages still verify.
        DigestCase{"MD5", EVP_md5, "-md5", NID_md5WithRSAEncryption}),
    [](const auto &info) { return info.param.name; });

TEST_F(SignedMessage, TamperingIsDetected) {
  struct Case {
    const char *name;
    void (*tamper)(SIGM *sm, X509 **cert);
    int result;
    // 0 means that the reason is not checked, as for rows where only the signature itself fails.
    int reason;
  };
  // The table holds plain function pointers, which only lambdas without captures convert to. A
  // static can be used in them without a capture.
  static X509 *other_cert;
  other_cert = other_->cert.get();
  // Each row spoils one thing in a good SHA-1 message. A changed body, a foreign certificate and a
  // wrong imprint are reported with reasons of their own, while an unsupported algorithm gives -1
  // because the signature cannot be judged at all.
  const Case cases[] = {
      {"body byte",
       [](SIGM *sm, X509 **) { sm->message->messageBody->data[10] ^= 1; }, 0,
       UTIL_R_MESSAGE_HASH_DOES_NOT_MATCH},
      {"other certificate", [](SIGM *, X509 **cert) { *cert = other_cert; }, 0,
       UTIL_R_CERTIFICATE_HASH_DOES_NOT_MATCH},
      {"signature byte",
       [](SIGM *sm, X509 **) { sm->message->signature->data[0] ^= 1; }, 0, 0},
      // A new body with a matching imprint: only the signature notices.
      {"body and imprint",
       [](SIGM *sm, X509 **) {
         // Replaces the body and its hash together, so the comparison of the two passes and the
         // signature over the old hash must fail.
         SIGM_setSoapMessage(sm, "<x/>", 4, EVP_sha1());
       },
       0, 0},
      {"unsupported algorithm",
       [](SIGM *sm, X509 **) {
         // Changes only the named algorithm; the signature bytes and hashes stay good.
         X509_ALGOR_set0(sm->message->signatureAlgorithm,
                         OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_UNDEF,
                         nullptr);
       },
       -1, UTIL_R_UNSUPPORTED_SIGNATURE_ALGORITHM},
      {"imprint of another digest",
       [](SIGM *sm, X509 **) {
         // The body is unchanged and the SHA-512 hash is right for it, but the message is signed
         // with SHA-1, and the digests must agree.
         SIGM_hashSoapMessage(sm, sm->message->messageBody, EVP_sha512());
       },
       0, UTIL_R_MESSAGE_HASH_DOES_NOT_MATCH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new message for each row, because the change is made in place.
    SigmPtr sm = signed_query(EVP_sha1(), kQuery);
    ASSERT_TRUE(sm);
    X509 *cert = signer_->cert.get();
    c.tamper(sm.get(), &cert);
    // Removes what the change may have queued, so the reason read below comes from the
    // verification.
    ERR_clear_error();
    EXPECT_EQ(SIGM_verifySignature(sm.get(), cert), c.result);
    if (c.reason) {
      EXPECT_EQ(last_util_reason(), c.reason);
    }
  }
}

TEST_F(SignedMessage, WithoutBodyCannotBeVerifiedOrRead) {
  SoapPtr soap = soap_of(kQuery);
  SigmPtr sm(SIGM_create(soap.get(), 0, EVP_sha1()));
  ASSERT_EQ(
      SIGM_sign(sm.get(), signer_->key.get(), signer_->cert.get(), EVP_sha1()),
      1);
  // The signer itself cannot verify the message either: what counts is the missing body, not a
  // trip through DER.
  EXPECT_EQ(SIGM_verifySignature(sm.get(), signer_->cert.get()), -1);
  ERR_clear_error();
  EXPECT_EQ(SIGM_getSoapMessage(sm.get()), nullptr);
  EXPECT_EQ(last_util_reason(), UTIL_R_SOAP_MESSAGE_NOT_FOUND);
}

// ---- Attachments ----

const unsigned char kDigestA[20] = {1, 2, 3};
// The sizes are those of SHA-1 (20 bytes) and SHA-512 (64). The first 20 bytes here also serve as
// a prefix that must not be accepted.
const unsigned char kDigestB[64] = {9, 8, 7};

TEST_F(SignedMessage, NoAttachmentsMeansNoExtensions) {
  SigmPtr sm = signed_query(EVP_sha1(), kQuery);
  ASSERT_TRUE(sm);
  // With nothing attached the optional field is absent, not present and empty.
  EXPECT_EQ(sm->message->tbsMessage->extensions, nullptr);
  EXPECT_EQ(SIGM_numAttachments(sm.get()), 0);
}

TEST_F(SignedMessage, AttachmentsTravelSignedAndInOrder) {
  SoapPtr soap = soap_of(kQuery);
  SigmPtr sm(SIGM_create(soap.get(), 1, EVP_sha1()));
  // The longer digest goes in first, so a list sorted by size or content would show up below.
  ASSERT_EQ(SIGM_addAttachment(sm.get(), kDigestB, sizeof kDigestB, NID_sha512),
            1);
  ASSERT_EQ(SIGM_addAttachment(sm.get(), kDigestA, sizeof kDigestA, NID_sha1),
            1);
  // Signing twice (a retry) still leaves one extension.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(SIGM_sign(sm.get(), signer_->key.get(), signer_->cert.get(),
                        EVP_sha1()),
              1);
  // Signing encodes the list into the extension. Doing it again must replace the extension, not
  // add a second one.
  ASSERT_EQ(sk_X509_EXTENSION_num(sm->message->tbsMessage->extensions), 1);
  X509_EXTENSION *ext =
      sk_X509_EXTENSION_value(sm->message->tbsMessage->extensions, 0);
  char oid[64];
  // The last argument asks for the dotted number rather than a name.
  OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
  EXPECT_STREQ(oid, SIGM_ATTACHMENTS_OID);
  // Not critical, so by the X.509 rules a reader that does not know the extension may ignore it.
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);

  SigmPtr received(reread(der_of(sm.get())));
  ASSERT_TRUE(received);
  EXPECT_EQ(SIGM_verifySignature(received.get(), signer_->cert.get()), 1);
  ASSERT_EQ(SIGM_numAttachments(received.get()), 2);
  const unsigned char *data = nullptr;
  size_t len = 0;
  // Returns the digest's NID, with the bytes still belonging to the message. The next call passes
  // a null data pointer to get only the algorithm and the length.
  EXPECT_EQ(SIGM_peekAttachment(received.get(), 0, &data, &len), NID_sha512);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char *>(data), len),
      std::string(reinterpret_cast<const char *>(kDigestB), sizeof kDigestB));
  EXPECT_EQ(SIGM_peekAttachment(received.get(), 1, nullptr, &len), NID_sha1);
  EXPECT_EQ(len, sizeof kDigestA);

  EXPECT_EQ(SIGM_verifyAttachment(received.get(), kDigestA, sizeof kDigestA,
                                  NID_sha1),
            1);
  EXPECT_EQ(SIGM_verifyAttachment(received.get(), kDigestB, sizeof kDigestB,
                                  NID_sha512),
            1);
  // Right bytes under the wrong algorithm, a prefix, other bytes: no.
  EXPECT_EQ(
      SIGM_verifyAttachment(received.get(), kDigestA, sizeof kDigestA, NID_md5),
      0);
  // 20 of the 64 bytes agree, yet the length must match too.
  EXPECT_EQ(SIGM_verifyAttachment(received.get(), kDigestB, 20, NID_sha512), 0);
  EXPECT_EQ(SIGM_verifyAttachment(received.get(), kDigestB, sizeof kDigestA,
                                  NID_sha1),
            0);

  ERR_clear_error();
  // Two attachments have the indexes 0 and 1. Beyond either end the result is 0, which is no
  // digest's NID.
  EXPECT_EQ(SIGM_peekAttachment(received.get(), 2, nullptr, nullptr), 0);
  EXPECT_EQ(last_util_reason(), UTIL_R_INVALID_ARGUMENT);
  EXPECT_EQ(SIGM_peekAttachment(received.get(), -1, nullptr, nullptr), 0);

  // The digests are covered by the signature.
  ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(
      sk_X509_EXTENSION_value(received->message->tbsMessage->extensions, 0));
  // Alters the encoded list itself, which is part of tbsMessage, so the signature must stop
  // matching.
  value->data[value->length - 1] ^= 1;
  EXPECT_EQ(SIGM_verifySignature(received.get(), signer_->cert.get()), 0);
}

TEST_F(SignedMessage, MalformedAttachmentListIsRejected) {
  SigmPtr sm = signed_query(EVP_sha1(), kQuery);
  ASSERT_TRUE(sm);
  SIGM_addAttachment(sm.get(), kDigestA, sizeof kDigestA, NID_sha1);
  // Encodes the list without signing, to give the loop an extension to spoil. The signature no
  // longer fits, but that does not matter: the reader has to refuse the list before anyone
  // verifies.
  ASSERT_EQ(SIGM_encodeAttachments(sm.get()), 1);
  ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(
      sk_X509_EXTENSION_value(sm->message->tbsMessage->extensions, 0));
  // Copied first because the loop overwrites value. Otherwise the later variants would be built
  // from already spoiled bytes.
  std::string good(reinterpret_cast<char *>(value->data), value->length);
  // A byte after the list, a list cut short, and an empty octet string in place of a list. The
  // explicit length 2 keeps the NUL of the last one.
  for (const std::string &bad :
       {good + '\0', good.substr(0, 5), std::string("\x04\x00", 2)}) {
    ASN1_OCTET_STRING_set(value,
                          reinterpret_cast<const unsigned char *>(bad.data()),
                          static_cast<int>(bad.size()));
    EXPECT_FALSE(SigmPtr(reread(der_of(sm.get()))));
  }
}

// ---- Batch members ----

// Signs the combined message of imprints the way the batch signer does.
void batch_sign(SIGM *sm, EVP_PKEY *key, bool include_own) {
  ASN1SignedMessage *m = sm->message;
  m->tbsCombinedMessage = ASN1TBSCombinedMessage_new();
  // The list takes over the imprint. It is another message's, and it comes first, so a verifier
  // has to search beyond the first entry.
  sk_ASN1MessageImprint_push(m->tbsCombinedMessage->tbsMessageHashes,
                             UTIL_hashBytes(EVP_sha1(), "other", 5));
  if (include_own)
    sk_ASN1MessageImprint_push(
        m->tbsCombinedMessage->tbsMessageHashes,
        UTIL_hashDEREncoding(ASN1_ITEM_rptr(ASN1TBSMessage), EVP_sha1(),
                             m->tbsMessage));
  // Encoded only after the list is complete, because the signature covers the whole list.
  std::string data =
      encode(ASN1_ITEM_rptr(ASN1TBSCombinedMessage), m->tbsCombinedMessage);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char sig[512];
  // Holds the room available on the way in and the signature's length on the way out. A 2048-bit
  // RSA signature takes 256 bytes.
  size_t sig_len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
  EVP_DigestSign(ctx, sig, &sig_len,
                 reinterpret_cast<const unsigned char *>(data.data()),
                 data.size());
  EVP_MD_CTX_free(ctx);
  // Replaces the message's own signature. The algorithm stays as signed_query set it, which fits
  // since both use SHA-1 with RSA.
  ASN1_OCTET_STRING_set(m->signature, sig, static_cast<int>(sig_len));
}

TEST_F(SignedMessage, BatchMemberMustBeListed) {
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "not listed");
    SigmPtr sm = signed_query(EVP_sha1(), kQuery);
    ASSERT_TRUE(sm);
    // The signature over the list is good in both rounds; the only difference is whether this
    // message's hash is in the list.
    batch_sign(sm.get(), signer_->key.get(), listed);
    SigmPtr received(reread(der_of(sm.get())));
    ASSERT_TRUE(received);
    EXPECT_EQ(SIGM_isBatchSignature(received.get()), 1);
    ERR_clear_error();
    EXPECT_EQ(SIGM_verifySignature(received.get(), signer_->cert.get()),
              listed ? 1 : 0);
    if (!listed) {
      EXPECT_EQ(last_util_reason(), UTIL_R_TBSMESSAGE_HASH_DOES_NOT_MATCH);
    }
    // Signing again makes it a message of its own.
    ASSERT_EQ(SIGM_sign(received.get(), signer_->key.get(), signer_->cert.get(),
                        EVP_sha1()),
              1);
    // Signing drops the combined list, so the signature again covers this message directly.
    EXPECT_EQ(SIGM_isBatchSignature(received.get()), 0);
    EXPECT_EQ(SIGM_verifySignature(received.get(), signer_->cert.get()), 1);
  }
}

// ---- DER in and out ----

TEST_F(SignedMessage, DerCopiesAgree) {
  SigmPtr sm = signed_query(EVP_sha1(), kQuery);
  ASSERT_TRUE(sm);
  std::string der = der_of(sm.get());
  // The raw structure is a copy owned by the caller.
  ASN1SignedMessage *raw = SIGM_getRaw(sm.get());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(encode(ASN1_ITEM_rptr(ASN1SignedMessage), raw), der);
  // Makes its own copy as well: raw is freed on the next line and from_raw is used after that.
  SigmPtr from_raw(SIGM_createFromRaw(raw));
  ASN1SignedMessage_free(raw);
  ASSERT_TRUE(from_raw);
  EXPECT_EQ(der_of(from_raw.get()), der);

  int len = 0;
  BytesPtr hash(SIGM_getCertificateHash(sm.get(), &len));
  ASSERT_TRUE(hash);
  // The certificate hash is given as a DER imprint, which names the algorithm along with the
  // digest, not as bare digest bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(hash.get()), len),
            encode(ASN1_ITEM_rptr(ASN1MessageImprint),
                   SIGM_peekCertificateHash(sm.get())));
}

TEST_F(SignedMessage, ReadRejectsAnythingButOneMessage) {
  // The temporary message lives until the end of this statement, long enough for der_of to copy
  // its bytes.
  std::string der = der_of(signed_query(EVP_sha1(), kQuery).get());
  ASSERT_FALSE(der.empty());
  // One byte too many, one too few, nothing at all, and an empty SEQUENCE, which is valid DER but
  // lacks the required fields.
  for (const std::string &bad : {der + '\0', der.substr(0, der.size() - 1),
                                 std::string(), std::string("\x30\x00", 2)}) {
    // Wrapped in a SigmPtr so that a message accepted by mistake is freed as well.
    EXPECT_FALSE(SigmPtr(reread(bad)));
    EXPECT_FALSE(SigmPtr(reread_owned(bad)));
  }
}

// A body referred to rather than copied, and a body left inside the DER it
// came in, make the same message: the same DER, the same verdicts, and a
// body that can still be replaced.
TEST_F(SignedMessage, BodiesThatAreNotCopied) {
  const EVP_MD *md = EVP_sha1();
  // Declared before the messages, so it is destroyed after them. The referred message points into
  // this string and must not outlive it, nor may the string change meanwhile.
  std::string xml = kQuery;
  SigmPtr copied(SIGM_new()), referred(SIGM_new());
  ASSERT_EQ(SIGM_setSoapMessage(copied.get(), xml.data(), xml.size(), md), 1);
  ASSERT_EQ(SIGM_setSoapMessageRef(referred.get(), xml.data(), xml.size(), md),
            1);
  for (SIGM *sm : {copied.get(), referred.get()})
    ASSERT_EQ(SIGM_sign(sm, signer_->key.get(), signer_->cert.get(), md), 1);
  std::string der = der_of(copied.get());
  // Equal DER can be expected because this kind of RSA signature has no random part: the same key
  // and input give the same bytes.
  EXPECT_EQ(der_of(referred.get()), der);

  SoapPtr soap = soap_of(kQuery);
  SigmPtr bodiless(SIGM_create(soap.get(), 0, md));
  ASSERT_EQ(
      SIGM_sign(bodiless.get(), signer_->key.get(), signer_->cert.get(), md),
      1);
  std::string tampered = der;
  // Flips a bit near the end without touching a length, so both readers still accept the structure
  // and only the verdict changes.
  tampered[tampered.size() - 5] ^= 1;
  struct Case {
    const char *name;
    std::string der;
    int verdict;
  };
  for (const Case &c : {Case{"with body", der, 1},
                        Case{"without body", der_of(bodiless.get()), -1},
                        Case{"tampered body", tampered, 0}}) {
    SCOPED_TRACE(c.name);
    SigmPtr plain(reread(c.der)), owned(reread_owned(c.der));
    ASSERT_TRUE(plain && owned);
    // Encoding must put a body that stayed in the input buffer back in its place.
    EXPECT_EQ(der_of(owned.get()), c.der);
    // The first check holds the two readers against each other, the next one against the expected
    // verdict, so a fault common to both would show too.
    EXPECT_EQ(SIGM_verifySignature(owned.get(), signer_->cert.get()),
              SIGM_verifySignature(plain.get(), signer_->cert.get()));
    EXPECT_EQ(SIGM_verifySignature(owned.get(), signer_->cert.get()),
              c.verdict);
    ERR_clear_error();
  }
  SigmPtr owned(reread_owned(der));
  ASSERT_TRUE(owned);
  SoapPtr body(SIGM_getSoapMessage(owned.get()));
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->xml), xml);
  // Replacing a borrowed body must neither free nor grow the DER's bytes.
  std::string longer = xml + "<!-- more -->";
  ASSERT_EQ(SIGM_setSoapMessage(owned.get(), longer.data(), longer.size(), md),
            1);
  ASSERT_EQ(
      SIGM_setSoapMessageRef(referred.get(), longer.data(), longer.size(), md),
      1);
  ASSERT_EQ(SIGM_setSoapMessage(referred.get(), xml.data(), xml.size(), md), 1);
  for (SIGM *sm : {owned.get(), referred.get()})
    ASSERT_EQ(SIGM_sign(sm, signer_->key.get(), signer_->cert.get(), md), 1);
  // After two replacements the message has its first text again, and signing it gives the very DER
  // of the beginning, with no trace of the borrowed bodies.
  EXPECT_EQ(der_of(referred.get()), der);
  // Verified after a trip through DER, so the longer body must have been encoded with its new
  // length.
  EXPECT_EQ(SIGM_verifySignature(SigmPtr(reread(der_of(owned.get()))).get(),
                                 signer_->cert.get()),
            1);
}

}  // namespace
