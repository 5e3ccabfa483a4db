// The request context's units that need no peer: the budget of unverified
// bodies, and the fault data and the peer's header block of CHI answers.
#include "servgate/request_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <string>

#include "core/httphc.h"
#include "core/ptr.h"

using namespace kavo::servgate;

namespace {

// Unverified message bodies beyond their free part draw on one budget
// for all requests, given back whole.
TEST(UnverifiedBudget, ChargesAreBoundedAndGivenBack) {
  SG_BUDGET budget;
  SG_REQUEST_ENV env = {nullptr, nullptr, nullptr, -1, &budget};
  ProducerRequestContext a, b;
  a.env = b.env = &env;
  const size_t free_part = RECO_UNVERIFIED_FREE;
  EXPECT_EQ(RECO_chargeUnverified(&a, free_part), 1);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 0u);
  ASSERT_EQ(RECO_chargeUnverified(&a, free_part + 200 * 1024 * 1024), 1);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 200u * 1024 * 1024);
  // Growing a charge adds only the difference.
  ASSERT_EQ(RECO_chargeUnverified(&a, free_part + 250 * 1024 * 1024), 1);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 250u * 1024 * 1024);
  ERR_clear_error();
  EXPECT_EQ(RECO_chargeUnverified(&b, free_part + 7 * 1024 * 1024), 0);
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
  EXPECT_EQ(b.unverified_charge, 0u);
  RECO_releaseUnverified(&a);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 0u);
  EXPECT_EQ(RECO_chargeUnverified(&b, free_part + RECO_UNVERIFIED_BUDGET), 1);
  RECO_releaseUnverified(&b);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 0u);
}

TEST(CHIAnswers, FaultDataJoinsFourTextsWithThreeSeparators) {
  struct Row {
    const char *code, *string, *actor, *detail;
    std::string expected;
  } rows[] = {
      {"a", "b", "c", "d", std::string("a\0b\0c\0d", 7)},
      {"Server.X", "", nullptr, nullptr, std::string("Server.X\0\0\0", 11)},
      {nullptr, nullptr, nullptr, nullptr, std::string("\0\0\0", 3)},
  };
  for (const Row &r : rows) {
    size_t length = 0;
    kavo::OpenSSLPtr<char> data(
        makeFaultData(r.code, r.string, r.actor, r.detail, &length));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data.get(), length), r.expected);
  }
}

TEST(CHIAnswers, PeerHeaderBlockIsCheckedWholeAndFiltered) {
  struct Row {
    const char *what;
    std::string block;
    int ok;
    std::string kept;
  } rows[] = {
      {"empty", "", 1, ""},
      {"kept and dropped",
       std::string("X-A\0one\0Connection\0close\0Host\0h\0", 32), 1,
       std::string("X-A\0one\0", 8)},
      {"body headers dropped",
       std::string("Content-Type\0multipart/related; boundary=zz\0"
                   "content-transfer-encoding\0base64\0"
                   "Content-Encoding\0gzip\0X-B\0two\0",
                   107),
       1, std::string("X-B\0two\0", 8)},
      {"no final NUL", std::string("X-A\0one", 7), 0, ""},
      {"odd field count", std::string("X-A\0one\0X-B\0", 12), 0, ""},
      {"line break in value", std::string("X-A\0a\r\nB: c\0", 12), 0, ""},
      {"blank in name", std::string("X A\0v\0", 6), 0, ""},
  };
  for (const Row &r : rows) {
    kavo::HttphcPtr hc(HTTPHC_new());
    EXPECT_EQ(
        RECO_addPeerHeaders(
            hc.get(), reinterpret_cast<const unsigned char *>(r.block.data()),
            r.block.size()),
        r.ok)
        << r.what;
    const char *data = HTTPHC_getData(hc.get());
    EXPECT_EQ(std::string(data ? data : "", HTTPHC_getDataLen(hc.get())),
              r.kept)
        << r.what;
    ERR_clear_error();
  }
}

}  // namespace
