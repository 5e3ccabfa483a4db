// Batch signing against a stand-in batch-signing service on its socket,
// signing with a key of the test PKI.
#include "proxylib/security/batchsign.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <vector>

#include "core/util_err.h"
#include "core/utilities.h"
#include "tests/support/child_process.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

namespace pki = kavo::test::pki;

// Signs messages through a Python child that plays the signing service, and compares what the
// child recorded with what the message holds afterwards. start() chooses the child's behaviour by
// mode and returns once it is ready, message() supplies an unsigned message, and the signing call
// talks to the child over a socket below the test's own top directory. The child signs with the
// card key it reads from card.pem, so the card's certificate verifies the result and the other one
// does not. Failures are told apart by the reasons on OpenSSL's error queue.
constexpr const char *kSerial = "CARD0001";
constexpr const char *kBody = "<query>batch</query>";

// Every reason on the queue, oldest first, with its error data.
std::vector<std::string> queued() {
  std::vector<std::string> out;
  const char *data = nullptr;
  int flags = 0;
  unsigned long e;
  // Reading removes the entries, so a second call returns nothing new; tests that check several
  // reasons keep the result.
  while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags))) {
    const char *r = ERR_reason_error_string(e);
    std::string text = r ? r : "?";
    // The data pointer is text only when ERR_TXT_STRING is set. A reason with data reads like
    // "negative response from sign daemon: card not present".
    if (data && (flags & ERR_TXT_STRING) && *data)
      text += std::string(": ") + data;
    out.push_back(text);
  }
  return out;
}

// Matching the beginning is enough, so an expected reason may stop before its data or in the
// middle of it.
bool has(const std::vector<std::string> &queue, const std::string &text) {
  for (const auto &q : queue)
    if (q.rfind(text, 0) == 0) return true;
  return false;
}

class BatchSignTest : public ::testing::Test {
 protected:
  // The keys and certificates are made once for the suite. release() hands them to plain static
  // pointers, which TearDownTestSuite has to free.
  static void SetUpTestSuite() {
    card_key_ = pki::test_key("card").release();
    card_cert_ = pki::make_cert(
                     {.subject = {pki::common_name("card")}, .key = card_key_})
                     .release();
    other_key_ = pki::test_key("other").release();
    other_cert_ = pki::make_cert({.subject = {pki::common_name("other")},
                                  .key = other_key_})
                      .release();
  }
  static void TearDownTestSuite() {
    X509_free(card_cert_);
    X509_free(other_cert_);
    EVP_PKEY_free(card_key_);
    EVP_PKEY_free(other_key_);
  }
  void SetUp() override {
    // Without the registered strings the reasons would come out as "?" and no comparison could
    // succeed.
    ERR_load_UTIL_strings();
    ERR_clear_error();
    // The service's socket goes into var/run, so the directory must exist before start().
    top_.make_dir("var/run");
    UTIL_resetKavoTop();
    kavo::test::write_file(top_.file("card.pem"), pki::pem_of(card_key_));
  }
  void TearDown() override { UTIL_resetKavoTop(); }

  // Stops the service of an earlier mode first, as the same socket path is used again. Waiting for
  // "ready" keeps the test from connecting before the child listens.
  void start(const char *mode) {
    service_.stop();
    ASSERT_EQ(service_.start_and_read_line(
                  {"/usr/bin/python3",
                   kavo::test::source_dir() +
                       "/tests/proxylib/security/batchsign_standin.py",
                   top_.file("var/run/kavo.bulkstamp.socket"), mode,
                   top_.file("card.pem"), top_.file("record.json")}),
              "ready");
  }
  kavo::SigmPtr message(const EVP_MD *md) {
    kavo::SigmPtr sm(SIGM_new());
    EXPECT_EQ(SIGM_setSoapMessage(sm.get(), kBody, strlen(kBody), md), 1);
    return sm;
  }
  // The hex DER of the imprint of the message's tbsMessage.
  static std::string imprint_hex(const SIGM *sm, const EVP_MD *md) {
    // Computed afresh from the message, so it has to be called after signing to match what the
    // service was sent.
    ASN1MessageImprint *imprint = UTIL_hashDEREncoding(
        ASN1_ITEM_rptr(ASN1TBSMessage), md, sm->message->tbsMessage);
    unsigned char *der = nullptr;
    int len = i2d_ASN1MessageImprint(imprint, &der);
    std::string hex = kavo::test::hex(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    ASN1MessageImprint_free(imprint);
    return hex;
  }

  kavo::test::TempTopDir top_;
  kavo::test::ChildProcess service_;
  static EVP_PKEY *card_key_, *other_key_;
  static X509 *card_cert_, *other_cert_;
};

EVP_PKEY *BatchSignTest::card_key_;
EVP_PKEY *BatchSignTest::other_key_;
X509 *BatchSignTest::card_cert_;
X509 *BatchSignTest::other_cert_;

TEST_F(BatchSignTest, SignedMembersVerifyWithTheCardsCertificate) {
  start("ok");
  for (const EVP_MD *md : {EVP_sha1(), EVP_sha512()}) {
    kavo::SigmPtr sm = message(md);
    ASSERT_EQ(SIGM_batchSignWithin(sm.get(), kSerial, card_cert_, md, 10), 1)
        << queued()[0];
    EXPECT_EQ(SIGM_isBatchSignature(sm.get()), 1);
    // The request: the serial's length in two bytes, then the imprint of
    // tbsMessage as it stands after signing.
    EXPECT_EQ(kavo::test::read_file(top_.file("record.json")),
              "{\"serial\": \"CARD0001\", \"serial_len\": 8, \"imprint\": \"" +
                  imprint_hex(sm.get(), md) + "\"}");
    EXPECT_EQ(SIGM_verifySignature(sm.get(), card_cert_), 1);
    // Anything but 1 will do, since a failed check may report 0 or a negative value.
    EXPECT_NE(SIGM_verifySignature(sm.get(), other_cert_), 1);
    // And after a trip through DER.
    unsigned char *der = nullptr;
    int len = SIGM_writeToDER(sm.get(), &der);
    ASSERT_GT(len, 0);
    kavo::SigmPtr back(SIGM_readFromDER(der, static_cast<size_t>(len)));
    OPENSSL_free(der);
    ASSERT_TRUE(back);
    EXPECT_EQ(SIGM_verifySignature(back.get(), card_cert_), 1);
    // The check with the wrong certificate may have left errors, which must not reach the next
    // round.
    ERR_clear_error();
  }
  // The exchange alone gives the message the batch.
  kavo::SigmPtr sm = message(EVP_sha1());
  // The loop above set neither of these by hand: the full signing call covers them, while the bare
  // exchange expects them to be in place.
  ASSERT_EQ(SIGM_setSignatureAlgorithm(sm.get(), EVP_sha1()), 1);
  ASSERT_EQ(SIGM_setCertificateHash(sm.get(), card_cert_, EVP_sha1()), 1);
  ASSERT_EQ(calculateBatchSignature(sm->message, kSerial, EVP_sha1()), 1);
  EXPECT_EQ(SIGM_verifySignature(sm.get(), card_cert_), 1);
}

TEST_F(BatchSignTest, WrongAnswersLeaveTheMessageUnsigned) {
  struct Case {
    const char *mode;
    const char *reason;
  } cases[] = {
      {"refuse", "negative response from sign daemon: card not present"},
      {"code2", "invalid response code from sign daemon"},
      {"close", "no response from sign daemon"},
      {"huge", "no response from sign daemon: answer too long"},
      {"hugebatch", "no response from sign daemon: answer too long"},
      {"short", "no response from sign daemon"},
      {"garbage", "cannot decode tbs combined message"},
      {"unlisted", "tbsmessage hash does not match"},
      {"badsig", "signature calculation failed: batch signature does not"},
  };
  for (const auto &c : cases) {
    start(c.mode);
    kavo::SigmPtr sm = message(EVP_sha1());
    EXPECT_EQ(
        SIGM_batchSignWithin(sm.get(), kSerial, card_cert_, EVP_sha1(), 10), 0)
        << c.mode;
    // Kept in a variable because two reasons are looked up: the specific one and the general one
    // added on top of it.
    std::vector<std::string> queue = queued();
    EXPECT_TRUE(has(queue, c.reason)) << c.mode << ": " << queue[0];
    EXPECT_TRUE(has(queue, "cannot calculate signature")) << c.mode;
    // A new message's signature is empty.
    EXPECT_EQ(ASN1_STRING_length(sm->message->signature), 0) << c.mode;
    EXPECT_EQ(SIGM_isBatchSignature(sm.get()), 0) << c.mode;
  }
}

TEST_F(BatchSignTest, AnotherCardsSignatureIsRefused) {
  start("ok");
  kavo::SigmPtr sm = message(EVP_sha512());
  // The card signs as usual, but the caller names another certificate; success would mean the
  // answer was not checked against the certificate given.
  EXPECT_EQ(
      SIGM_batchSignWithin(sm.get(), kSerial, other_cert_, EVP_sha512(), 10),
      0);
  EXPECT_TRUE(has(queued(), "signature calculation failed"));
  EXPECT_EQ(SIGM_isBatchSignature(sm.get()), 0);
}

TEST_F(BatchSignTest, ALateAnswerCountsWithinTheDeadlineOnly) {
  start("late");
  // The same late answer falls inside a limit of 10 and outside a limit of 1.
  struct Case {
    int timeout, result;
  } cases[] = {{10, 1}, {1, 0}};
  for (const auto &c : cases) {
    kavo::SigmPtr sm = message(EVP_sha1());
    EXPECT_EQ(SIGM_batchSignWithin(sm.get(), kSerial, card_cert_, EVP_sha1(),
                                   c.timeout),
              c.result);
    if (c.result == 0) {
      EXPECT_TRUE(has(queued(), "no response from sign daemon"));
    }
    ERR_clear_error();
  }
}

TEST_F(BatchSignTest, NoServiceNoSignature) {
  // No service has been started in this test, so there is no socket to connect to.
  kavo::SigmPtr sm = message(EVP_sha1());
  EXPECT_EQ(SIGM_batchSign(sm.get(), kSerial, card_cert_, EVP_sha1()), 0);
  std::vector<std::string> queue = queued();
  EXPECT_TRUE(has(queue, "cannot connect")) << queue[0];
  // A serial number that does not fit its two-byte length is not sent.
  start("ok");
  // Two bytes count up to 65535; cut down to them, 70000 would become 4464. The service runs this
  // time, so a missing connection cannot be the cause of the failure.
  std::string long_serial(70000, 'S');
  EXPECT_EQ(
      SIGM_batchSign(sm.get(), long_serial.c_str(), card_cert_, EVP_sha1()), 0);
  EXPECT_TRUE(has(queued(), "invalid argument"));
}

}  // namespace
