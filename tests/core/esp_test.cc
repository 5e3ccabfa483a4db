// The packet layers: hour counter, SA start values, encapsulation lengths,
// the replay window, every tampered field and the fixed header.
#include "core/esp.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include "core/skip.h"
#include "core/util_err.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The clock hook is a plain function pointer that cannot carry state, so the time is kept in a
// global that tests set directly.
time_t g_now = 0;
time_t fake_clock() { return g_now; }

class EspTest : public ::testing::Test {
 protected:
  // The order matters: se_sa_new derives its start values from the clock, so time and hook must be
  // in place first. A manual counter other than zero would override the clock.
  void SetUp() override {
    ERR_clear_error();
    manual_counter = 0;
    g_now = 788918400 + 3600 * 200000 + 10;  // 10 seconds into an hour
    SKIP_setClock(fake_clock);
    sa_ = se_sa_new();
    ASSERT_NE(sa_, nullptr);
    // The two keys are filled with different patterns, so mixing them up would not go unnoticed.
    for (int i = 0; i < 128; ++i) {
      auth_[i] = static_cast<unsigned char>(i * 7 + 1);
      enc_[i] = static_cast<unsigned char>(i * 13 + 5);
    }
  }
  void TearDown() override {
    se_sa_free(sa_);
    SKIP_setClock(nullptr);
    manual_counter = 0;
  }
  // esp_overhead gives an upper bound to size the buffer; the length written then cuts it to the
  // real packet. Each call uses up an outbound sequence number.
  Bytes encode(const Bytes &payload) {
    Bytes out(payload.size() + esp_overhead(sa_));
    size_t n = 0;
    EXPECT_EQ(encode_esp(sa_, auth_, enc_, payload.data(), payload.size(),
                         out.data(), &n),
              0);
    out.resize(n);
    return out;
  }
  // Decodes with a fresh copy of the window; the result and the reasons.
  int decode(const Bytes &packet, Bytes *payload = nullptr) {
    // The plaintext is shorter than its packet, so the packet's size is enough room. An accepted
    // packet is recorded in the window of sa_, and decoding it a second time fails.
    Bytes out(packet.size());
    size_t n = 0;
    const int r = decode_esp(sa_, auth_, enc_, packet.data(), packet.size(),
                             out.data(), &n);
    if (payload) payload->assign(out.begin(), out.begin() + n);
    return r;
  }
  std::vector<int> reasons() {
    return kavo::test::drain_reasons(&UTIL_error_library);
  }
  SE_SA *sa_ = nullptr;
  unsigned char auth_[128], enc_[128];
};

// Whole hours are counted from 788918400, the start of 1995 in UTC: 3599 seconds later still gives
// 0, and 3600 gives 1. The 2000-01-01 row is 157766400 seconds on, which is 1826 days of 24 hours.
TEST_F(EspTest, HourCounter) {
  struct Case {
    time_t now;
    unsigned manual;
    unsigned want;
  } cases[] = {
      {788918400 + 3600, 0, 1},
      {946684800, 0, 1826 * 24},  // 2000-01-01
      {946684800, 7, 7},
      {788918400 + 3599, 0, 0},
  };
  for (const auto &c : cases) {
    g_now = c.now;
    manual_counter = c.manual;
    EXPECT_EQ(current_skipcounter(), c.want) << c.now;
  }
}

TEST_F(EspTest, NewSaStartsTenSecondsIntoTheHour) {
  // The start value grows by 298261 per second, so a new SA later in the same hour starts higher.
  // A full hour reaches 1073739600, which still fits in 32 bits.
  EXPECT_EQ(sa_->outboundSeq, 10u * 298261);
  EXPECT_EQ(sa_->counter, 200000u);
  EXPECT_EQ(sa_->icvLength, 64);
  // More than any packet needs: 88 fixed bytes, 2 trailer bytes and at most 15 of padding make
  // 105.
  EXPECT_EQ(esp_overhead(sa_), 136);
  // The number is raised before it is sent, so the first packet carries 2982611, which is
  // 0x002d82d3 in network byte order.
  const Bytes packet = encode({1, 2, 3});
  EXPECT_EQ(Bytes(packet.begin() + 4, packet.begin() + 8),
            (Bytes{0x00, 0x2d, 0x82, 0xd3}));  // 10 * 298261 + 1
}

// The 88 fixed bytes are 4 of SPI, 4 of sequence, 16 of IV and 64 of ICV. Payload, padding and the
// 2 trailer bytes fill whole 16-byte blocks: 14 bytes need no padding, while 15 need 15 more to
// reach 32.
TEST_F(EspTest, LengthsAndRoundTrip) {
  struct Case {
    size_t payload, padding, total;
  } cases[] = {{0, 14, 104},
               {14, 0, 104},
               {15, 15, 120},
               {100, 10, 200},
               {4096, 14, 4096 + 2 + 14 + 88}};
  for (const auto &c : cases) {
    const std::string text = kavo::test::pattern(c.payload);
    const Bytes payload(text.begin(), text.end());
    const Bytes packet = encode(payload);
    EXPECT_EQ(packet.size(), c.total) << c.payload;
    EXPECT_EQ(packet.size(), 88 + c.payload + c.padding + 2);
    Bytes got;
    ASSERT_EQ(decode(packet, &got), 0) << c.payload;
    EXPECT_EQ(got, payload);
  }
}

// The window covers the highest number and the 31 below it. With 100 highest, 69 is 31 behind and
// accepted, while 68 is 32 behind and refused although never seen. After 165 the same edge lies
// between 134 and 133.
TEST_F(EspTest, ReplayWindow) {
  struct Step {
    uint32_t seq;
    bool accepted;
  } steps[] = {{100, true},  {99, true},   {100, false}, {99, false},
               {68, false},  {69, true},   {101, true},  {69, false},
               {133, true},  {101, false}, {102, true},  {165, true},
               {133, false}, {134, true},  {134, false}};
  for (const auto &s : steps) {
    // Checking does not record anything; only the update does. Keeping the two apart lets a caller
    // authenticate a packet before its number counts as seen.
    EXPECT_EQ(check_sequence(sa_, s.seq) == 0, s.accepted) << s.seq;
    if (s.accepted) update_sequence(sa_, s.seq);
  }
  // Jumps of 32 and more clear the window rather than shift by >= 32.
  for (uint32_t jump : {31u, 32u, 33u, 1000u, 0xFFFFFFF0u}) {
    SE_SA w{};
    update_sequence(&w, 5);
    update_sequence(&w, 5 + jump);
    // Bit 0 stands for the highest number and bit n for the one n below it. After a jump of 31 the
    // old number 5 sits in bit 31; from 32 on it has left the window and only bit 0 remains.
    EXPECT_EQ(w.replayBitmap, jump < 32 ? (1u | (1u << jump)) : 1u) << jump;
  }
}

TEST_F(EspTest, EveryTamperedFieldIsRefusedAndLeavesTheWindow) {
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  // Five payload bytes, nine of padding and two of trailer make one block, so the packet has 104
  // bytes: ciphertext from 24, ICV from 40.
  const Bytes good = encode(payload);
  struct Case {
    const char *name;
    size_t at;  // byte flipped, or the length to cut to
    bool cut;
    int reason;
  } cases[] = {
      {"spi", 3, false, UTIL_R_EXPECTED_SKIP_SPI},
      {"sequence", 7, false, UTIL_R_AUTHENTICATION_FAILED},
      {"iv", 8, false, UTIL_R_AUTHENTICATION_FAILED},
      {"ciphertext", 30, false, UTIL_R_AUTHENTICATION_FAILED},
      {"icv first", good.size() - 64, false, UTIL_R_AUTHENTICATION_FAILED},
      {"icv last", good.size() - 1, false, UTIL_R_AUTHENTICATION_FAILED},
      {"short", 87, true, UTIL_R_PACKET_TOO_SHORT},
      {"no ciphertext", 88, true, UTIL_R_AUTHENTICATION_FAILED},
      {"truncated block", good.size() - 1, true, UTIL_R_AUTHENTICATION_FAILED},
  };
  // The lengths 87 and 88 lie on either side of the minimum. At 88 the size check passes, but the
  // last 64 bytes are no longer the ICV of the bytes before them.
  for (const auto &c : cases) {
    Bytes bad = good;
    if (c.cut)
      bad.resize(c.at);
    else
      bad[c.at] ^= 0x01;
    // A refused packet must not move the window. If the changed sequence number were recorded,
    // genuine packets could be turned away later.
    const uint32_t high = sa_->highestSeq, bitmap = sa_->replayBitmap;
    EXPECT_EQ(decode(bad), -1) << c.name;
    EXPECT_EQ(reasons(), std::vector<int>{c.reason}) << c.name;
    EXPECT_EQ(sa_->highestSeq, high) << c.name;
    EXPECT_EQ(sa_->replayBitmap, bitmap) << c.name;
  }
  Bytes got;
  ASSERT_EQ(decode(good, &got), 0);
  EXPECT_EQ(got, payload);
  // The same packet once more: its ICV is still valid, so only the window can refuse it.
  EXPECT_EQ(decode(good), -1);
  EXPECT_EQ(reasons(), std::vector<int>{UTIL_R_SEQUENCE_CHECK_FAILED});
}

// Ciphertext of the given plaintext with a valid ICV, as a faulty sender
// would make it.
Bytes forge(const unsigned char *auth, const unsigned char *enc,
            const Bytes &plain, uint32_t seq) {
  // SPI 1 and the sequence number in network byte order, followed by the IV at offset 8 and the
  // ciphertext at 24.
  Bytes out = {0,
               0,
               0,
               1,
               static_cast<unsigned char>(seq >> 24),
               static_cast<unsigned char>(seq >> 16),
               static_cast<unsigned char>(seq >> 8),
               static_cast<unsigned char>(seq)};
  // The new bytes are zero, which makes the IV all zeros. The resize has to come before the cipher
  // calls, which are given pointers into this buffer.
  out.resize(24 + plain.size());
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, enc, out.data() + 8);
  // With the cipher's own padding off, the plaintext goes in exactly as given, bad trailer
  // included. It must then be a multiple of 16 bytes, and no final call is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data() + 24, &n, plain.data(),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(c);
  unsigned char icv[64];
  size_t icv_len = 0;
  // The MAC covers header, IV and ciphertext, keyed with the first 64 bytes of auth. It is
  // appended only afterwards, since out.size() must not include it.
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, auth, 64, out.data(),
            out.size(), icv, sizeof icv, &icv_len);
  out.insert(out.end(), icv, icv + icv_len);
  return out;
}

// The last two plaintext bytes are the padding length p and a zero. Before them come p bytes
// counting 1, 2, 3 and so on, so the good block is 8 data bytes, 1 to 6, then 6 and 0. A reason of
// 0 marks the case that must be accepted.
TEST_F(EspTest, BadPaddingBehindAValidIcv) {
  struct Case {
    const char *name;
    Bytes plain;
    int reason;
  } cases[] = {
      {"p beyond the data", {}, 0},
      {"wrong padding bytes", {}, UTIL_R_INVALID_PADDING},
      {"good", {}, 0},
  };
  // Fill the cases: 16 bytes each.
  cases[0].plain = Bytes(14, 'x');
  cases[0].plain.push_back(40);  // p = 40 > 16 - 2
  cases[0].plain.push_back(0);
  cases[0].reason = UTIL_R_INVALID_PADDING;
  cases[1].plain = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                    1,   2,   3,   4,   5,   7,   6,   0};
  cases[2].plain = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                    1,   2,   3,   4,   5,   6,   6,   0};
  uint32_t seq = 1;
  // Every case gets a new sequence number, so a refusal here cannot come from the replay window.
  for (const auto &c : cases) {
    Bytes got;
    const int r = decode(forge(auth_, enc_, c.plain, seq++), &got);
    if (c.reason == 0) {
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_EQ(got, (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    } else {
      EXPECT_EQ(r, -1) << c.name;
      EXPECT_EQ(reasons(), std::vector<int>{c.reason}) << c.name;
    }
  }
  EXPECT_EQ(sa_->highestSeq, 3u);  // only the good one was recorded
}

// The header is 12 fixed bytes, then 24 of kp, 64 of sid, 16 of md5 and 64 of did, 180 in all.
// Each field has its own fill byte, so a reader that starts in the wrong field returns the wrong
// value.
TEST(SkipHeaderTest, FixedBytesAndFields) {
  unsigned char kp[24], sid[64], md5[16], did[64];
  memset(kp, 0x11, sizeof kp);
  memset(sid, 0x22, sizeof sid);
  memset(md5, 0x33, sizeof md5);
  memset(did, 0x44, sizeof did);
  unsigned char h[180];
  size_t n = 0;
  ASSERT_EQ(encode_skip(h, &n, 0x01020304, kp, sid, md5, did), 0);
  ASSERT_EQ(n, 180u);
  EXPECT_EQ(skip_overhead(), 180);
  const unsigned char want[12] = {0x10, 8, 8, 50, 1, 2, 3, 4, 2, 250, 250, 0};
  EXPECT_EQ(memcmp(h, want, 12), 0);
  uint32_t counter = 9;
  EXPECT_EQ(decode_skip_fixed(h, 12, &counter), 0);
  EXPECT_EQ(counter, 0x01020304u);

  // Each field reader needs the packet to reach its end.
  using Reader = int (*)(const unsigned char *, size_t, unsigned char *);
  struct Field {
    Reader read;
    size_t end;
    unsigned char fill;
  } fields[] = {{decode_skip_kp, 36, 0x11},
                {decode_skip_snsid, 100, 0x22},
                {decode_skip_snsid_md5, 116, 0x33},
                {decode_skip_dnsid, 180, 0x44}};
  for (const auto &f : fields) {
    unsigned char out[64] = {};
    // One byte short of the field's end must fail and the exact end must pass, which pins each
    // reader's length check from both sides.
    EXPECT_EQ(f.read(h, f.end - 1, out), -1) << f.end;
    EXPECT_EQ(kavo::test::drain_reasons(&UTIL_error_library),
              std::vector<int>{UTIL_R_PACKET_TOO_SHORT});
    EXPECT_EQ(f.read(h, f.end, out), 0);
    EXPECT_EQ(out[0], f.fill);
  }

  // Every fixed byte, and the counter is read only past the first four.
  struct Bad {
    size_t at;
    unsigned char value;
    uint32_t counter;
  } bad[] = {{0, 0x11, 0},
             {1, 9, 0},
             {2, 7, 0},
             {3, 51, 0},
             {8, 3, 0x01020304},
             {9, 251, 0x01020304},
             {10, 249, 0x01020304},
             {11, 1, 0x01020304}};
  // The counter still holds 0x01020304 from the good decode, so the zeros expected in the first
  // four rows show that a failure there clears it. From byte 8 on it has already been read when
  // the check fails.
  for (const auto &b : bad) {
    unsigned char copy[180];
    memcpy(copy, h, sizeof copy);
    copy[b.at] = b.value;
    EXPECT_EQ(decode_skip_fixed(copy, sizeof copy, &counter), -1) << b.at;
    EXPECT_EQ(counter, b.counter) << b.at;
    EXPECT_EQ(kavo::test::drain_reasons(&UTIL_error_library),
              std::vector<int>{UTIL_R_UNSUPPORTED_SKIP_PARAMETER});
  }
  // One byte less than the fixed part is refused for its length, before any field value matters.
  EXPECT_EQ(decode_skip_fixed(h, 11, &counter), -1);
  EXPECT_EQ(kavo::test::drain_reasons(&UTIL_error_library),
            std::vector<int>{UTIL_R_PACKET_TOO_SHORT});
}

}  // namespace
