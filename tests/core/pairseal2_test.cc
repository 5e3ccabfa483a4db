// Partner contexts: key texts, two contexts exchanging packets, the
// independent reference reader, hour rotation, and partners that cannot be
// (re)computed.
#include "core/pairseal2.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/esp.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/xxxcode.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Ctx = kavo::Ptr<PAIRSEAL2, PAIRSEAL2_free>;

time_t g_now = 0;
time_t fake_clock() { return g_now; }
constexpr time_t kHour0 = 788918400 + 3600 * 280000;  // an hour boundary

std::string take(char *p) {
  kavo::SecretStr s(p);
  return s ? std::string(s.get()) : std::string();
}

// Everything a shell command prints.
std::string run(const std::string &command) {
  std::string out = kavo::test::run_shell(command).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

std::vector<int> reasons() {
  return kavo::test::drain_reasons(&UTIL_error_library);
}

std::string b64_to_hex(const std::string &text) {
  size_t n = 0;
  kavo::OpenSSLPtr<> bytes(UTIL_base64DecodeStrict(text.c_str(), -1, &n));
  return bytes ? kavo::test::hex(bytes.get(), n) : "";
}

std::string hex_to_b64(const std::string &hex) {
  size_t n = 0;
  kavo::OpenSSLPtr<> bytes(UTIL_hexDecode(hex.c_str(), hex.size(), &n));
  return take(UTIL_base64Encode(bytes.get(), n));
}

struct Party {
  Ctx ctx{PAIRSEAL2_new()};
  std::string priv, pub, name;
  explicit Party(const std::string &key = take(PAIRSEAL2_generate_key())) {
    priv = key;
    EXPECT_EQ(PAIRSEAL2_set_me(ctx.get(), priv.c_str()), 0);
    pub = take(PAIRSEAL2_my_public(ctx.get()));
    name = take(PAIRSEAL2_keyname(pub.c_str()));
  }
};

class PairsealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    g_now = kHour0 + 1800;
    SKIP_setClock(fake_clock);
    ASSERT_EQ(PAIRSEAL2_add_partner(a_.ctx.get(), b_.pub.c_str()), 0);
    ASSERT_EQ(PAIRSEAL2_add_partner(b_.ctx.get(), a_.pub.c_str()), 0);
  }
  void TearDown() override { SKIP_setClock(nullptr); }

  Bytes seal(Party &from, const Party &to, const std::string &payload) {
    Bytes out(payload.size() + PAIRSEAL2_overhead());
    size_t n = 0;
    EXPECT_EQ(PAIRSEAL2_encode_packet(
                  from.ctx.get(), to.name.c_str(),
                  reinterpret_cast<const unsigned char *>(payload.data()),
                  payload.size(), out.data(), &n),
              0);
    out.resize(n);
    return out;
  }
  // The payload, or "" with the reasons in *why.
  std::string open(Party &to, const Bytes &packet,
                   std::vector<int> *why = nullptr) {
    Bytes out(packet.size());
    size_t n = 0;
    const int r = PAIRSEAL2_decode_packet(to.ctx.get(), packet.data(),
                                          packet.size(), out.data(), &n);
    std::vector<int> got = reasons();
    if (why) *why = got;
    return r == 0 ? std::string(out.begin(), out.begin() + n) : "<failed>";
  }

  Party a_, b_;
};

TEST(DesParityTest, AllByteValues) {
  // Every byte: odd parity, and only bit 0 may change.
  for (int b = 0; b < 256; ++b) {
    const unsigned char p =
        PAIRSEAL2_desOddParity(static_cast<unsigned char>(b));
    EXPECT_EQ(__builtin_popcount(p) % 2, 1) << b;
    EXPECT_EQ(p & 0xFE, b & 0xFE) << b;
  }
  struct Known {
    unsigned char in, out;
  } known[] = {{0x00, 0x01}, {0x01, 0x01}, {0x02, 0x02}, {0x03, 0x02},
               {0x1F, 0x1F}, {0xFE, 0xFE}, {0xFF, 0xFE}, {0x80, 0x80}};
  for (const auto &k : known) EXPECT_EQ(PAIRSEAL2_desOddParity(k.in), k.out);
}

TEST_F(PairsealTest, KeyTextsAndNames) {
  EXPECT_NE(a_.priv, b_.priv);
  EXPECT_EQ(PAIRSEAL2_overhead(), 316);
  // The destination id of a packet is the recipient's key name.
  const Bytes packet = seal(a_, b_, "x");
  std::string dest = kavo::test::hex(packet.data() + 116, 64);
  for (auto &c : dest) c = static_cast<char>(toupper(c));
  EXPECT_EQ(dest, b_.name);
}

TEST_F(PairsealTest, TwoContextsExchange) {
  for (const std::string &payload :
       {std::string(), std::string("hello"), kavo::test::pattern(5000)}) {
    EXPECT_EQ(open(b_, seal(a_, b_, payload)), payload);
    EXPECT_EQ(open(a_, seal(b_, a_, payload)), payload);
  }
  const Bytes packet = seal(a_, b_, "once");
  char md5[33];
  int known = -1;
  ASSERT_EQ(PAIRSEAL2_decode_partner(b_.ctx.get(), packet.data(), packet.size(),
                                     md5, &known),
            0);
  EXPECT_EQ(std::string(md5), take(PAIRSEAL2_keyname_md5(a_.pub.c_str())));
  EXPECT_EQ(known, 1);
  std::vector<int> why;
  EXPECT_EQ(open(b_, packet), "once");
  EXPECT_EQ(open(b_, packet, &why), "<failed>");
  EXPECT_EQ(why, std::vector<int>{UTIL_R_SEQUENCE_CHECK_FAILED});

  // Another recipient; an unknown sender.
  Party c;
  ASSERT_EQ(PAIRSEAL2_add_partner(c.ctx.get(), b_.pub.c_str()), 0);
  ASSERT_EQ(PAIRSEAL2_add_partner(a_.ctx.get(), c.pub.c_str()), 0);
  EXPECT_EQ(open(b_, seal(a_, c, "p"), &why), "<failed>");
  EXPECT_EQ(why, std::vector<int>{UTIL_R_RECIPIENT_UNKNOWN});
  const Bytes from_c = seal(c, b_, "p");
  EXPECT_EQ(open(b_, from_c, &why), "<failed>");
  EXPECT_EQ(why, std::vector<int>{UTIL_R_PARTNER_NOT_FOUND});
  ASSERT_EQ(PAIRSEAL2_decode_partner(b_.ctx.get(), from_c.data(), from_c.size(),
                                     md5, &known),
            0);
  EXPECT_EQ(known, 0);
  EXPECT_EQ(
      PAIRSEAL2_decode_partner(b_.ctx.get(), from_c.data(), 11, md5, &known),
      -1);
  reasons();
}

// Every byte of the header and payload: refused with a reason, and the
// untouched packet still decodes afterwards.
TEST_F(PairsealTest, TamperedPacketsLeaveTheWindow) {
  const Bytes good = seal(a_, b_, "tamper");
  struct Case {
    const char *field;
    size_t at;
    int reason;
  } cases[] = {
      {"version", 0, UTIL_R_UNSUPPORTED_SKIP_PARAMETER},
      {"counter", 7, UTIL_R_PACKET_OUTSIDE_SKIP_WINDOW},
      {"algorithm", 9, UTIL_R_UNSUPPORTED_SKIP_PARAMETER},
      {"kp", 12, UTIL_R_AUTHENTICATION_FAILED},
      {"source id", 36, UTIL_R_PARTNER_NOT_FOUND},
      {"destination id", 179, UTIL_R_RECIPIENT_UNKNOWN},
      {"spi", 183, UTIL_R_EXPECTED_SKIP_SPI},
      {"sequence", 187, UTIL_R_AUTHENTICATION_FAILED},
      {"iv", 190, UTIL_R_AUTHENTICATION_FAILED},
      {"ciphertext", 210, UTIL_R_AUTHENTICATION_FAILED},
      {"icv", good.size() - 1, UTIL_R_AUTHENTICATION_FAILED},
  };
  for (const auto &c : cases) {
    Bytes bad = good;
    bad[c.at] ^= 0x04;
    std::vector<int> why;
    EXPECT_EQ(open(b_, bad, &why), "<failed>") << c.field;
    EXPECT_EQ(why, std::vector<int>{c.reason}) << c.field;
  }
  // The source MD5 is not covered by anything: a changed one still decodes
  // (the sender is proved by the keys, not by the header).
  EXPECT_EQ(open(b_, good), "tamper");
  Bytes md5_changed = seal(a_, b_, "md5");
  md5_changed[100] ^= 0x01;
  EXPECT_EQ(open(b_, md5_changed), "md5");
}

TEST_F(PairsealTest, RotationAcrossHours) {
  const uint32_t n = current_skipcounter();
  // A packet of hour n decodes at n - 1, n and n + 1, not at n + 2.
  struct Case {
    int receiver_offset;
    bool decodes;
  } cases[] = {{-1, true}, {0, true}, {1, true}, {2, false}, {-2, false}};
  for (const auto &c : cases) {
    g_now = kHour0 + 1800;
    const Bytes packet = seal(a_, b_, "hour");
    EXPECT_EQ(packet[7], static_cast<unsigned char>(n));
    g_now = kHour0 + 1800 + 3600 * c.receiver_offset;
    std::vector<int> why;
    EXPECT_EQ(open(b_, packet, &why), c.decodes ? "hour" : "<failed>")
        << c.receiver_offset;
    if (!c.decodes) {
      EXPECT_EQ(why, std::vector<int>{UTIL_R_PACKET_OUTSIDE_SKIP_WINDOW});
    }
  }
  // Across a boundary: sent one second before it, read one second after;
  // the next packet is sent with the new hour.
  g_now = kHour0 + 3599;
  const Bytes before = seal(a_, b_, "before");
  g_now = kHour0 + 3601;
  EXPECT_EQ(open(b_, before), "before");
  const Bytes after = seal(a_, b_, "after");
  EXPECT_EQ(after[7], static_cast<unsigned char>(n + 1));
  EXPECT_EQ(open(b_, after), "after");
}

TEST_F(PairsealTest, PartnerTable) {
  const Bytes first = seal(a_, b_, "1");
  ASSERT_EQ(PAIRSEAL2_add_partner(a_.ctx.get(), b_.pub.c_str()), 0);
  const Bytes second = seal(a_, b_, "2");
  EXPECT_EQ(memcmp(first.data() + 184, second.data() + 184, 3), 0);
  EXPECT_EQ(second[187], static_cast<unsigned char>(first[187] + 1));

  struct Case {
    std::string name;
    int result;
    std::vector<int> why;
  } cases[] = {
      {b_.name.substr(0, 127), -1, {UTIL_R_INVALID_PARTNER_NAME}},
      {b_.name + "00", -1, {UTIL_R_INVALID_PARTNER_NAME}},
      {std::string(128, '0'), 0, {}},
      {std::string(128, 'g'), -1, {UTIL_R_INVALID_PARTNER_NAME}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(PAIRSEAL2_delete_partner(a_.ctx.get(), c.name.c_str()), c.result);
    EXPECT_EQ(reasons(), c.why);
  }
  std::string lower = b_.name;
  for (auto &ch : lower) ch = static_cast<char>(tolower(ch));
  EXPECT_EQ(PAIRSEAL2_delete_partner(a_.ctx.get(), lower.c_str()), 0);
  Bytes out(400);
  size_t n = 0;
  EXPECT_EQ(PAIRSEAL2_encode_packet(a_.ctx.get(), b_.name.c_str(), out.data(),
                                    1, out.data(), &n),
            -1);
  EXPECT_EQ(reasons(), std::vector<int>{UTIL_R_PARTNER_NOT_FOUND});
}

TEST_F(PairsealTest, BadKeysAndUnusablePartners) {
  struct Case {
    const char *text;
    int reason;  // 0: the DH library's own reasons
    bool private_ok;
  } cases[] = {{"not base64!", UTIL_R_INVALID_ENCODED_DH_KEY, false},
               {"", UTIL_R_INVALID_ENCODED_DH_KEY, false},
               {"AQ==", 0, true},    // 1 is no public key of the group
               {"AA==", 0, false}};  // 0 is neither key
  for (const auto &c : cases) {
    EXPECT_EQ(PAIRSEAL2_add_partner(a_.ctx.get(), c.text), -1) << c.text;
    std::vector<int> why = reasons();
    if (c.reason) {
      EXPECT_EQ(why, std::vector<int>{c.reason}) << c.text;
    }
    if (c.private_ok) continue;
    EXPECT_EQ(PAIRSEAL2_set_me(b_.ctx.get(), c.text), -1) << c.text;
    ERR_clear_error();
  }
  // A failed set_me left the own key.
  EXPECT_EQ(take(PAIRSEAL2_my_public(b_.ctx.get())), b_.pub);

  // The generator as partner key with own key 8 gives a secret of one
  // byte: refused.  A new own key that would leave a partner unusable is
  // refused too, and the old key and the partner stay as they were.
  Party tiny(hex_to_b64("08"));
  EXPECT_EQ(tiny.pub, hex_to_b64("0100"));  // 2 ** 8
  EXPECT_EQ(PAIRSEAL2_add_partner(tiny.ctx.get(), "Ag=="), -1);
  EXPECT_EQ(reasons(), std::vector<int>{UTIL_R_KIJ_TOO_SHORT});
  ASSERT_EQ(PAIRSEAL2_add_partner(a_.ctx.get(), "Ag=="), 0);
  const std::string two = take(PAIRSEAL2_keyname("Ag=="));
  Bytes out(400);
  size_t n = 0;
  EXPECT_EQ(PAIRSEAL2_encode_packet(a_.ctx.get(), two.c_str(), out.data(), 1,
                                    out.data(), &n),
            0);
  EXPECT_EQ(PAIRSEAL2_set_me(a_.ctx.get(), hex_to_b64("08").c_str()), -1);
  EXPECT_EQ(reasons(), std::vector<int>{UTIL_R_KIJ_TOO_SHORT});
  EXPECT_EQ(PAIRSEAL2_encode_packet(a_.ctx.get(), two.c_str(), out.data(), 1,
                                    out.data(), &n),
            0);
  EXPECT_EQ(take(PAIRSEAL2_my_public(a_.ctx.get())), a_.pub);
  // The other partner still reads what the unchanged key sends.
  EXPECT_EQ(open(b_, seal(a_, b_, "still")), "still");
}

// A private key of 2047 bits, as older systems made them: it loads, its
// public key is what python computes apart, and it talks to a new key.
TEST_F(PairsealTest, OldFullLengthKeyLoads) {
  std::string priv_hex =
      run("/usr/bin/python3 -c 'import secrets; "
          "print(format(secrets.randbits(2046) | (1 << 2046), \"0512x\"))'");
  ASSERT_EQ(priv_hex.size(), 512u);
  Party old(hex_to_b64(priv_hex));
  const std::string want = run(
      "/usr/bin/python3 -c 'import sys; "
      "p = int(\"" +
      std::string(
          "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
          "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
          "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
          "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
          "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
          "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
          "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
          "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF") +
      "\", 16); h = format(pow(2, int(sys.argv[1], 16), p), \"x\"); "
      "print(h if len(h) % 2 == 0 else \"0\" + h)' " +
      priv_hex);
  EXPECT_EQ(b64_to_hex(old.pub), want);
  ASSERT_EQ(PAIRSEAL2_add_partner(old.ctx.get(), a_.pub.c_str()), 0);
  ASSERT_EQ(PAIRSEAL2_add_partner(a_.ctx.get(), old.pub.c_str()), 0);
  EXPECT_EQ(open(a_, seal(old, a_, "old key")), "old key");
}

// Keys made by openssl genpkey, the secret by openssl pkeyutl -derive, and
// the packet read and rebuilt byte for byte by an independent reader.
TEST(PairsealReferenceTest, OpensslSecretAndPythonReader) {
  kavo::test::TempDir dir;
  const std::string d = dir.path();
  auto numbers = [&](const std::string &who, const char *field) {
    // The hex digits printed under the field, up to the next field.
    return run("openssl pkey -in " + d + "/" + who +
               ".pem -text -noout | awk '/^[a-zA-Z]/{f=($0 ~ /^" + field +
               "/)} f && /^ /' | tr -d ' :\\n'");
  };
  for (const char *who : {"a", "b"}) {
    ASSERT_EQ(
        system(("openssl genpkey -algorithm DH -pkeyopt group:modp_2048 -out " +
                d + "/" + who + ".pem 2>/dev/null && openssl pkey -in " + d +
                "/" + who + ".pem -pubout -out " + d + "/" + who + ".pub")
                   .c_str()),
        0);
  }
  auto strip = [](std::string h) {
    while (h.size() > 2 && h.compare(0, 2, "00") == 0) h.erase(0, 2);
    return h;
  };
  Party a(hex_to_b64(strip(numbers("a", "private-key"))));
  Party b(hex_to_b64(strip(numbers("b", "private-key"))));
  ASSERT_EQ(b64_to_hex(a.pub), strip(numbers("a", "public-key")));
  ASSERT_EQ(PAIRSEAL2_add_partner(a.ctx.get(), b.pub.c_str()), 0);
  const std::string secret =
      run("openssl pkeyutl -derive -inkey " + d + "/a.pem -peerkey " + d +
          "/b.pub | od -An -v -tx1 | tr -d ' \\n'");
  ASSERT_FALSE(secret.empty());

  for (const std::string &payload :
       {std::string(), std::string("fourteen bytes"),
        kavo::test::pattern(1000)}) {
    Bytes packet(payload.size() + PAIRSEAL2_overhead());
    size_t n = 0;
    ASSERT_EQ(PAIRSEAL2_encode_packet(
                  a.ctx.get(), b.name.c_str(),
                  reinterpret_cast<const unsigned char *>(payload.data()),
                  payload.size(), packet.data(), &n),
              0);
    packet.resize(n);
    const std::string out =
        run("/usr/bin/python3 " + kavo::test::source_dir() +
            "/tests/core/pairseal_ref.py " + secret + " " + b64_to_hex(a.pub) +
            " " + b64_to_hex(b.pub) + " " + kavo::test::hex(packet.data(), n));
    EXPECT_EQ(out, kavo::test::hex(
                       reinterpret_cast<const unsigned char *>(payload.data()),
                       payload.size()));
  }
}

}  // namespace
