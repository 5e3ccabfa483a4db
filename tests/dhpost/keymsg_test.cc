// The key-exchange message's bytes: lengths, the entry layout and growth.
#include "dhpost/keymsg.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/pairseal2.h"
#include "core/ptr.h"
#include "tests/support/pki.h"

namespace {

uint32_t be32(const unsigned char *p) {
  // Each byte is widened to uint32_t first: a byte of 0x80 or more shifted by 24 as an int would
  // not fit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

// A private key whose public key has all 256 bytes (344 Base64 chars).
std::string full_length_key() {
  for (;;) {
    kavo::SecretStr priv(PAIRSEAL2_generate_key());
    kavo::OpenSSLPtr<char> pub(getPublicKey(priv.get()));
    // 256 bytes make 86 Base64 groups, or 344 characters. A key whose public half is shorter is
    // dropped and another made, so the fixed offsets in the layout test hold.
    if (strlen(pub.get()) == 344) return priv.get();
  }
}

TEST(KeyMessageTest, LayoutAndGrowth) {
  const std::string priv = full_length_key();
  kavo::KeyMessagePtr msg(KEYMSG_new(priv.c_str()));
  ASSERT_TRUE(msg);
  kavo::OpenSSLPtr<char> pub(getPublicKey(priv.c_str()));
  ASSERT_EQ(KEYMSG_length(msg.get()), 4u + 344);
  const unsigned char *d = KEYMSG_data(msg.get());
  // 0x158 is 344, the key's length in four big-endian bytes.
  EXPECT_EQ(std::vector<unsigned char>(d, d + 4),
            (std::vector<unsigned char>{0, 0, 1, 0x58}));
  EXPECT_EQ(memcmp(d + 4, pub.get(), 344), 0);

  kavo::test::pki::KeyPtr key = kavo::test::pki::test_key("keymsg-org");
  kavo::test::pki::CertSpec spec;
  spec.subject = {kavo::test::pki::common_name("Org5A")};
  spec.key = key.get();
  kavo::test::pki::CertPtr cert = kavo::test::pki::make_cert(spec);
  ASSERT_EQ(
      KEYMSG_add(msg.get(), key.get(), EVP_sha512(), cert.get(), 'P', "Org5A"),
      0);
  // The entry adds 290 bytes: role, name length, name, SHA-1 digest, signature length and
  // signature, at offsets 348, 349, 353, 358, 378 and 382.
  ASSERT_EQ(KEYMSG_length(msg.get()), 348u + 1 + 4 + 5 + 20 + 4 + 256);
  // Adding can move the buffer, so the pointer taken earlier is fetched again.
  d = KEYMSG_data(msg.get());
  EXPECT_EQ(d[348], 'P');
  EXPECT_EQ(be32(d + 349), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 353), 5), "Org5A");
  unsigned char sha1[20];
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha1(), sha1, &n);
  EXPECT_EQ(memcmp(d + 358, sha1, 20), 0);
  EXPECT_EQ(be32(d + 378), 256u);

  // Growth: the buffer grows by need + 1000 and keeps what was written.
  const std::vector<unsigned char> before(d, d + KEYMSG_length(msg.get()));
  std::string chunk(333, 'z');
  size_t last_capacity = KEYMSG_capacity(msg.get());
  int grew = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(KEYMSG_addBufAndLen(msg.get(), chunk.data(), chunk.size()), 0);
    if (KEYMSG_capacity(msg.get()) != last_capacity) ++grew;
    last_capacity = KEYMSG_capacity(msg.get());
  }
  // A growth adds some 1337 bytes, room for about four chunks of 337, so 1000 chunks cause around
  // 250 growths; 100 is a loose lower bound.
  EXPECT_GT(grew, 100);
  EXPECT_EQ(KEYMSG_length(msg.get()), before.size() + 1000 * 337);
  EXPECT_EQ(memcmp(KEYMSG_data(msg.get()), before.data(), before.size()), 0);
  EXPECT_EQ(KEYMSG_data(msg.get())[KEYMSG_length(msg.get()) - 1], 'z');
}

TEST(KeyMessageTest, BadPrivateKeyGivesNoMessage) {
  // "AA==" is well-formed Base64, but of a single zero byte, so a text that decodes is not enough
  // to be accepted as a key.
  for (const char *bad : {"", "!!", "AA=="})
    EXPECT_FALSE(kavo::KeyMessagePtr(KEYMSG_new(bad))) << bad;
}

}  // namespace
