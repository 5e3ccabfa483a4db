// Mangler-key export from producer A and import at producer B, both in a
// real configuration tree with the master password in its slot.
#include "proxylib/security/mangler_key.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/util_err.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/support/password_tree.h"
#include "tests/support/pki.h"
#include "tests/support/run_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

namespace pki = kavo::test::pki;

// One password opens the tree and encrypts the stored keys, so reads done by the tested functions
// succeed only while this value sits in the password slot.
constexpr const char *kPassword = "master-pw";
// The length is given because the second byte is NUL: 2 leading bytes, 19 of text and a final 0xff
// make 22. Built from the bare literal, the string would end after one byte, and code that stops
// at a NUL would pass unnoticed.
const std::string kMangler("\x01\x00mangler key of db1 \xff", 22);

// Output and exit status of a shell command.
std::string shell(const std::string &command, int *status) {
  kavo::test::ProgramRun run =
      kavo::test::run_shell(command, kavo::test::Stderr::kWithOutput);
  *status = run.status;
  return run.out;
}

// Peeking leaves the error in the queue, so a test may ask more than once. A null reason, as from
// an empty queue, becomes "" so that it can be compared and printed.
std::string newest_reason() {
  const char *r = ERR_reason_error_string(ERR_peek_last_error());
  return r ? r : "";
}

struct Party {
  pki::KeyPtr key;
  pki::CertPtr cert;
};

// The certificate carries the public half of the same key, so what is encrypted for p.cert can be
// opened with p.key.
Party party(const std::string &name) {
  Party p;
  p.key = pki::test_key("mk-" + name);
  p.cert =
      pki::make_cert({.subject = {pki::common_name(name)}, .key = p.key.get()});
  return p;
}

// The parties are made once for the suite and only read by the tests. The configuration tree is
// filled anew in SetUp for each test, so a test may change the tree or the password slot without
// harming the next.
class ManglerKeyTest : public kavo::test::PasswordTreeTest {
 protected:
  ManglerKeyTest() : PasswordTreeTest(kPassword) {}

  static void SetUpTestSuite() {
    a_ = new Party(party("A"));
    b_ = new Party(party("B"));
    b_new_ = new Party(party("B2"));
    c_ = new Party(party("C"));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete b_new_;
    delete c_;
  }

  void SetUp() override {
    // A fatal assertion inside open_tree returns only from open_tree. The macro makes SetUp stop
    // too, since the steps below need tree().
    ASSERT_NO_FATAL_FAILURE(open_tree());
    producer("A", *a_, "current_key");
    producer("B", *b_, "current_key");
    // B is changing keys: its new certificate and key wait beside them.
    ASSERT_TRUE(writeOrgCert(tree(), "B", 0, 0, 1, b_new_->cert.get()));
    // The new key sits beside current_key, so readProducerKey("B", 0) and readProducerKey("B", 1)
    // must find different keys.
    ASSERT_TRUE(KTREE_writeKey(tree(), branch("B", "new_key").c_str(),
                               b_new_->key.get(), kPassword));
    // D's key is not the one of its certificate.
    producer("D", *a_, "current_key");
    // Overwrites the key that producer() has just stored, leaving D with A's certificate and C's
    // key.
    ASSERT_TRUE(KTREE_writeKey(tree(), branch("D", "current_key").c_str(),
                               c_->key.get(), kPassword));
    database("A", "db1", &kMangler);
    database("D", "db1", &kMangler);
    // db2 exists but holds no key. That keeps "cannot read mangler key" apart from the failure for
    // a database that is not there, such as db9.
    database("A", "db2", nullptr);
    // Drops errors left by the setup, so that newest_reason() reports only what the test itself
    // caused.
    ERR_clear_error();
  }
  static std::string branch(const std::string &name, const std::string &rest) {
    return std::string(MNGLR_PRODUCERS_BRANCH) + "/" + name + "/" + rest;
  }
  // Creates the producer's branch first, then puts the certificate and key into it. The argument
  // before the certificate is 0 here and 1 for the waiting certificate of B.
  void producer(const char *name, const Party &p, const char *field) {
    ASSERT_TRUE(KTREE_createBranch(
        tree(), (std::string(MNGLR_PRODUCERS_BRANCH) + "/" + name).c_str()));
    ASSERT_TRUE(writeOrgCert(tree(), name, 0, 0, 0, p.cert.get()));
    ASSERT_TRUE(KTREE_writeKey(tree(), branch(name, field).c_str(), p.key.get(),
                               kPassword));
  }
  // A null key leaves the database branch in place without a mangler_key field. Otherwise the key
  // is stored encrypted under the password, with its size passed along because of the NUL inside
  // it.
  void database(const char *name, const char *db, const std::string *key) {
    std::string dir = branch(name, std::string("aggregate_dbs/") + db);
    ASSERT_TRUE(KTREE_createBranch(tree(), dir.c_str()));
    if (!key) return;
    ASSERT_TRUE(
        KTREE_writeEncBinaryWithPwd(tree(), (dir + "/mangler_key").c_str(),
                                    key->data(), key->size(), kPassword));
  }

  // The exported DER, "" on failure.
  static std::string exported(const char *producer, const char *db,
                              X509 *receiver) {
    size_t len = 0;
    unsigned char *der = MNGLR_getKeyForExport(producer, db, receiver, &len);
    std::string out =
        der ? std::string(reinterpret_cast<char *>(der), len) : "";
    // The buffer belongs to the caller and is released after the copy; OPENSSL_free accepts the
    // null of a failed export.
    OPENSSL_free(der);
    return out;
  }
  // The import's status and key.
  static std::pair<int, std::string> imported(
      const char *producer, const char *db, const std::string &der,
      std::initializer_list<X509 *> senders) {
    // The order of senders is kept as the test gives it, so a test can put a certificate that did
    // not sign in front of the one that did.
    pki::CertStackPtr stack = pki::cert_stack(senders);
    size_t len = 0;
    // No test expects -1, so an import that returned without setting a status would show up.
    int status = -1;
    unsigned char *key = MNGLR_extractImportedKey(
        producer, db, stack.get(),
        reinterpret_cast<const unsigned char *>(der.data()), der.size(), &len,
        &status);
    std::string out =
        key ? std::string(reinterpret_cast<char *>(key), len) : "";
    // The buffer holds the plain key, so it is wiped over len bytes before release. A null pointer
    // is ignored.
    OPENSSL_clear_free(key, len);
    return {status, out};
  }
  // A structure for db signed by A under md, with bytes as encrypted key.
  static std::string crafted(const char *db, const EVP_MD *md) {
    const unsigned char bytes[] = {1, 2, 3};
    // Three bytes are no RSA ciphertext, so this structure suits only cases that are decided
    // before decryption or that never decrypt.
    ASN1SignedEncryptedManglerKey *k =
        createManglerKey(bytes, sizeof bytes, db, b_->cert.get());
    EXPECT_TRUE(k);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(MNGLR_signManglerKey(k, a_->key.get(), a_->cert.get(), md), 1);
    unsigned char *der = nullptr;
    // With der null, the encoder allocates the buffer itself, which is why it is freed below once
    // copied.
    int len = i2d_ASN1SignedEncryptedManglerKey(k, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ASN1SignedEncryptedManglerKey_free(k);
    return out;
  }

  static Party *a_, *b_, *b_new_, *c_;
};

Party *ManglerKeyTest::a_;
Party *ManglerKeyTest::b_;
Party *ManglerKeyTest::b_new_;
Party *ManglerKeyTest::c_;

TEST_F(ManglerKeyTest, ExportedKeysArriveUnchanged) {
  std::string der = exported("A", "db1", b_->cert.get());
  ASSERT_FALSE(der.empty()) << newest_reason();
  // C's certificate comes first although A signed, so the import has to pick the matching sender
  // rather than take the first one.
  EXPECT_EQ(imported("B", "db1", der, {c_->cert.get(), a_->cert.get()}),
            std::make_pair(0, kMangler));
  // Two other readers of the DER: dumpasn1 finds it well formed, and
  // python3-cryptography checks the signature and decrypts the key.
  auto path = [&](const char *name) { return top_->file(name); };
  kavo::test::write_file(path("key.der"), der);
  kavo::test::write_file(path("a.pem"), pki::pem_of(a_->cert.get()));
  kavo::test::write_file(path("b.pem"), pki::pem_of(b_->cert.get()));
  kavo::test::write_file(path("b.key"), pki::pem_of(b_->key.get()));
  int status = -1;
  std::string out = shell("dumpasn1 -z " + path("key.der"), &status);
  EXPECT_EQ(status, 0) << out;
  // The summary is checked besides the exit status, so a mere warning fails the test too.
  EXPECT_NE(out.find("0 warnings, 0 errors"), std::string::npos) << out;
  out = shell("/usr/bin/python3 " + kavo::test::source_dir() +
                  "/tests/proxylib/security/mangler_key_check.py " +
                  path("key.der") + " " + path("a.pem") + " " + path("b.pem") +
                  " " + path("b.key"),
              &status);
  EXPECT_EQ(status, 0) << out;
  // The whole output is compared, and it includes stderr, so an unexpected warning from the script
  // also fails here. The key is compared in hex, which shows its NUL and 0xff bytes.
  EXPECT_EQ(out,
            "db=db1\nkeyalg=rsaEncryption\n"
            "sigalg=sha512WithRSAEncryption params=0\n"
            "keycert=sha512 True\nsigner=sha512 True\nsignature=valid\n"
            "key=" +
                kavo::test::hex(
                    reinterpret_cast<const unsigned char *>(kMangler.data()),
                    kMangler.size()) +
                "\n");
  // Exported for B's new certificate: B decrypts with its new key.
  der = exported("A", "db1", b_new_->cert.get());
  // The DER names no choice by the test: B holds two keys, and the import must find the one that
  // fits the certificate used at export.
  EXPECT_EQ(imported("B", "db1", der, {a_->cert.get()}),
            std::make_pair(0, kMangler));
}

TEST_F(ManglerKeyTest, ImportsThatAreRefused) {
  std::string der = exported("A", "db1", b_->cert.get());
  ASSERT_FALSE(der.empty());
  std::string tampered = der;
  // Only a content byte changes and no length does, so the structure still decodes and must fail
  // with status 5, not with the decoding status 1.
  tampered.back() ^= 1;
  // Status tells more than reason here: an unknown signer (3) and a bad signature (5) share
  // "invalid signature". The remaining values in the table are 1 for decoding, 2 for the database
  // id and 4 for the signature algorithm. The "db1x" row is crafted because A has no such database
  // to export from.
  struct Case {
    const char *what, *db;
    std::string der;
    X509 *sender;
    int status;
    const char *reason;
  } cases[] = {
      {"other database", "db2", der, a_->cert.get(), 2,
       "aggregate db id does not match"},
      // Compared by length and bytes: a longer id is another database.
      {"longer id", "db1", crafted("db1x", EVP_sha512()), a_->cert.get(), 2,
       "aggregate db id does not match"},
      {"not DER", "db1", "not der", a_->cert.get(), 1, "cannot decode key"},
      {"trailing byte", "db1", der + '\0', a_->cert.get(), 1,
       "cannot decode key"},
      {"unknown signer", "db1", der, c_->cert.get(), 3, "invalid signature"},
      {"SHA-1 signature", "db1", crafted("db1", EVP_sha1()), a_->cert.get(), 4,
       "unsupported signature algorithm"},
      {"tampered signature", "db1", tampered, a_->cert.get(), 5,
       "invalid signature"},
      {"for another producer", "db1", exported("A", "db1", c_->cert.get()),
       a_->cert.get(), 5, "invalid signature"},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    // The key must be empty as well as the status right, so no refused import hands out key bytes.
    EXPECT_EQ(imported("B", c.db, c.der, {c.sender}),
              std::make_pair(c.status, std::string()))
        << c.what;
    EXPECT_EQ(newest_reason(), c.reason) << c.what;
  }
}

TEST_F(ManglerKeyTest, ExportsThatAreRefused) {
  // The mangler key is encrypted with RSA, so a receiver with an EC key has to be turned down.
  pki::KeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  pki::CertPtr ec_cert =
      pki::make_cert({.subject = {pki::common_name("ec")}, .key = ec.get()});
  // Names with path parts get the same reason as the absent db9. Z has neither certificate nor
  // database, and the certificate is what gets reported. D's certificate loads, but its key does
  // not belong to it.
  struct Case {
    const char *producer, *db;
    X509 *receiver;
    const char *reason;
  } cases[] = {
      {"../A", "db1", b_->cert.get(), "cannot read configuration"},
      {"A", "../A/aggregate_dbs/db1", b_->cert.get(),
       "cannot read configuration"},
      {"A", "..", b_->cert.get(), "cannot read configuration"},
      {"A", "db9", b_->cert.get(), "cannot read configuration"},
      {"A", "db2", b_->cert.get(), "cannot read mangler key"},
      {"Z", "db1", b_->cert.get(), "cannot load producer certificate"},
      {"D", "db1", b_->cert.get(), "cannot load producer key"},
      {"A", "db1", ec_cert.get(), "cannot get rsa public key"},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    EXPECT_EQ(exported(c.producer, c.db, c.receiver), "") << c.db;
    EXPECT_EQ(newest_reason(), c.reason) << c.producer << " " << c.db;
  }
}

TEST_F(ManglerKeyTest, WithoutTheMasterPassword) {
  // Exported while the password is still there, so the import below gets a good structure and can
  // fail only for want of the password.
  std::string der = exported("A", "db1", b_->cert.get());
  ASSERT_FALSE(der.empty());
  // Writing null empties the slot. Status 6 below is the import's code for this failure and
  // differs from those in ImportsThatAreRefused.
  ASSERT_TRUE(UTIL_globalStringWrite(nullptr, 0600));
  EXPECT_EQ(exported("A", "db1", b_->cert.get()), "");
  EXPECT_EQ(newest_reason(), "password not entered");
  EXPECT_EQ(imported("B", "db1", der, {a_->cert.get()}).first, 6);
}

TEST_F(ManglerKeyTest, SignaturesAndKeysDirectly) {
  // The junk ciphertext does not matter here: only the signature over the structure is checked.
  std::string der = crafted("db1", EVP_sha512());
  auto k = kavo::asn1::decode_whole<ASN1SignedEncryptedManglerKey,
                                    ASN1SignedEncryptedManglerKey_free>(
      ASN1_ITEM_rptr(ASN1SignedEncryptedManglerKey),
      reinterpret_cast<const unsigned char *>(der.data()), der.size());
  ASSERT_TRUE(k);
  EXPECT_EQ(MNGLR_verifyManglerKey(k.get(), a_->cert.get()), 1);
  // A wrong certificate gives 0.
  EXPECT_EQ(MNGLR_verifyManglerKey(k.get(), c_->cert.get()), 0);
  // The second argument picks the current key (0) or the new one (1). The caller owns the returned
  // key and frees it.
  EVP_PKEY *current = readProducerKey("B", 0);
  EVP_PKEY *next = readProducerKey("B", 1);
  // Compared with 1 because EVP_PKEY_eq reports some mismatches with negative values, which would
  // count as true.
  EXPECT_EQ(EVP_PKEY_eq(current, b_->key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(next, b_new_->key.get()), 1);
  EVP_PKEY_free(current);
  EVP_PKEY_free(next);
  // A has no new_key field; the missing key is an error and does not fall back to the current one.
  EXPECT_EQ(readProducerKey("A", 1), nullptr);
  EXPECT_EQ(newest_reason(), "cannot load producer new key");
  EXPECT_EQ(readProducerKey("..", 0), nullptr);
  size_t len = 7;
  // Zero raised to an RSA exponent is zero again, so there is no valid padding to find and
  // decryptKey must return null.
  const unsigned char junk[256] = {0};
  EXPECT_EQ(decryptKey(junk, sizeof junk, b_->key.get(), &len), nullptr);
  EXPECT_EQ(newest_reason(), "cannot decrypt mangler key");
}

}  // namespace
