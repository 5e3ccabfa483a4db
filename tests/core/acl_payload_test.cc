// The ACL synchronisation payload: which inputs are six blocks, and the
// writer's bytes, which the reader takes back field for field.
#include "core/acl_payload.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <string.h>

#include <string>

#include "core/ptr.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::be32;

std::string payload_of(const kavo::aclpay::Fields &fields) {
  const unsigned char *bytes[ACLPAY_FIELD_COUNT];
  size_t lens[ACLPAY_FIELD_COUNT];
  for (size_t i = 0; i < fields.size(); ++i) {
    bytes[i] = reinterpret_cast<const unsigned char *>(fields[i].data());
    lens[i] = fields[i].size();
  }
  size_t len = 0;
  kavo::OpenSSLPtr<unsigned char> p(ACLPAY_build(bytes, lens, &len));
  return p ? std::string(reinterpret_cast<char *>(p.get()), len) : "(null)";
}

TEST(AclPayload, FormTable) {
  std::string six;
  for (const char *b : {"a b\n", "", "s q\n", "p.q\n", "c\n", "g\n"})
    six += be32(static_cast<uint32_t>(strlen(b))) + b;
  std::string empty_six;
  for (int i = 0; i < 6; ++i) empty_six += be32(0);
  // Lengths that add up past 2^32 must not wrap to the payload's size.
  std::string wrapping = be32(0xffffffffu) + be32(0xffffffffu) + be32(2) +
                         be32(0) + be32(0) + be32(0);
  struct Row {
    const char *what;
    std::string payload;
    int ok;
  } rows[] = {
      {"six blocks", six, 1},
      {"six empty blocks", empty_six, 1},
      {"23 bytes", empty_six.substr(0, 23), 0},
      {"one byte more", six + "x", 0},
      {"one byte less", six.substr(0, six.size() - 1), 0},
      {"first length near 2^32", be32(0xfffffff0u) + six.substr(4), 0},
      {"lengths wrapping around", wrapping, 0},
  };
  for (const Row &r : rows) {
    const unsigned char *blocks[6];
    size_t lengths[6];
    EXPECT_EQ(
        ACLPAY_parse(reinterpret_cast<const unsigned char *>(r.payload.data()),
                     r.payload.size(), blocks, lengths),
        r.ok)
        << r.what;
  }
  const unsigned char *blocks[6];
  size_t lengths[6];
  ASSERT_TRUE(ACLPAY_parse(reinterpret_cast<const unsigned char *>(six.data()),
                           six.size(), blocks, lengths));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(blocks[3]), lengths[3]),
            "p.q\n");
  EXPECT_EQ(payload_of({"a b\n", "", "s q\n", "p.q\n", "c\n", "g\n"}), six);
  EXPECT_EQ(payload_of({}), empty_six);
}

TEST(AclPayload, WriterNeedsRoomForEveryBlock) {
  const kavo::aclpay::Fields fields = {"acl", "", "", "q", "", "group"};
  size_t size = 0;
  ASSERT_TRUE(kavo::aclpay::size(fields, &size));
  EXPECT_EQ(size, 24u + 9u);
  std::string out(size, '\0');
  kavo::Writer one_short(out.data(), size - 1);
  EXPECT_FALSE(kavo::aclpay::write(fields, &one_short));
  kavo::Writer writer(out.data(), size);
  ASSERT_TRUE(kavo::aclpay::write(fields, &writer));
  EXPECT_EQ(writer.left(), 0u);
  kavo::aclpay::Fields back;
  ASSERT_TRUE(kavo::aclpay::read(kavo::Cursor(out), &back));
  EXPECT_EQ(back, fields);
  EXPECT_STREQ(ACLPAY_FIELDS[3], "query_list");
}

}  // namespace
