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

// Goes through the C entry point, which takes pointers and lengths in two parallel arrays indexed
// by field. A null result becomes "(null)", six bytes, which can't equal a payload of at least 24,
// so a failed build shows up as a mismatch.
std::string payload_of(const kavo::aclpay::Fields &fields) {
  const unsigned char *bytes[ACLPAY_FIELD_COUNT];
  size_t lens[ACLPAY_FIELD_COUNT];
  for (size_t i = 0; i < fields.size(); ++i) {
    bytes[i] = reinterpret_cast<const unsigned char *>(fields[i].data());
    lens[i] = fields[i].size();
  }
  size_t len = 0;
  // p frees the buffer on return, after the bytes are copied. The copy goes by len because the
  // length prefixes contain zero bytes.
  kavo::OpenSSLPtr<unsigned char> p(ACLPAY_build(bytes, lens, &len));
  return p ? std::string(reinterpret_cast<char *>(p.get()), len) : "(null)";
}

TEST(AclPayload, FormTable) {
  std::string six;
  // Each block is a four-byte length and then its bytes: 24 bytes of lengths plus 4+0+4+4+2+2 of
  // content make 40.
  for (const char *b : {"a b\n", "", "s q\n", "p.q\n", "c\n", "g\n"})
    six += be32(static_cast<uint32_t>(strlen(b))) + b;
  std::string empty_six;
  for (int i = 0; i < 6; ++i) empty_six += be32(0);
  // Lengths that add up past 2^32 must not wrap to the payload's size.
  std::string wrapping = be32(0xffffffffu) + be32(0xffffffffu) + be32(2) +
                         be32(0) + be32(0) + be32(0);
  // ok is the expected return of ACLPAY_parse. The 23-byte row lacks one byte of the six lengths.
  // In the wrapping row the lengths add up to 2^33, which is 0 in 32 bits, just what a 24-byte
  // payload without content would need.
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
  // Index 3 lies behind the empty block at index 1, so this also shows that an empty block keeps
  // its place.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(blocks[3]), lengths[3]),
            "p.q\n");
  EXPECT_EQ(payload_of({"a b\n", "", "s q\n", "p.q\n", "c\n", "g\n"}), six);
  EXPECT_EQ(payload_of({}), empty_six);
}

TEST(AclPayload, WriterNeedsRoomForEveryBlock) {
  const kavo::aclpay::Fields fields = {"acl", "", "", "q", "", "group"};
  size_t size = 0;
  ASSERT_TRUE(kavo::aclpay::size(fields, &size));
  // Six four-byte lengths, then 3 + 1 + 5 bytes for "acl", "q" and "group".
  EXPECT_EQ(size, 24u + 9u);
  std::string out(size, '\0');
  kavo::Writer one_short(out.data(), size - 1);
  EXPECT_FALSE(kavo::aclpay::write(fields, &one_short));
  // Starts again at the front of the same buffer, so whatever the short attempt left there is
  // overwritten.
  kavo::Writer writer(out.data(), size);
  ASSERT_TRUE(kavo::aclpay::write(fields, &writer));
  // Nothing left over means size() and write() agree on the length.
  EXPECT_EQ(writer.left(), 0u);
  kavo::aclpay::Fields back;
  ASSERT_TRUE(kavo::aclpay::read(kavo::Cursor(out), &back));
  EXPECT_EQ(back, fields);
  EXPECT_STREQ(ACLPAY_FIELDS[3], "query_list");
}

TEST(AclPayload, ChecksumIsTheSha1OfTheFieldsJoinedInPayloadOrder) {
  // The checksums are written out as literals, so the C++ and C functions are each held to a fixed
  // value and not just to each other.
  struct Row {
    const char *what;
    kavo::aclpay::Fields fields;
    const char *checksum;
  } rows[] = {
      {"six empty fields",
       {},
       // SHA-1 of nothing
       "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09"},
      {"abc in the first field",
       {"abc", "", "", "", "", ""},
       "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D"},
      // The lengths are not part of it: the same bytes split otherwise
      // give the same checksum.
      {"abc over three fields",
       {"a", "", "b", "", "", "c"},
       "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D"},
      {"cba: the order counts",
       {"c", "b", "a", "", "", ""},
       "D9:F0:50:9F:B7:E8:BD:7D:4C:4B:62:7D:FE:C7:0C:0C:0E:01:FB:34"},
  };
  for (const Row &r : rows) {
    kavo::OpenSSLPtr<char> sum(kavo::aclpay::checksum(r.fields));
    ASSERT_TRUE(sum) << r.what;
    EXPECT_STREQ(sum.get(), r.checksum) << r.what;
    const unsigned char *bytes[ACLPAY_FIELD_COUNT];
    size_t lens[ACLPAY_FIELD_COUNT];
    for (size_t i = 0; i < r.fields.size(); ++i) {
      bytes[i] = reinterpret_cast<const unsigned char *>(r.fields[i].data());
      lens[i] = r.fields[i].size();
    }
    // Same fields through the C interface, which must give the same text.
    kavo::OpenSSLPtr<char> c_sum(ACLPAY_checksum(bytes, lens));
    ASSERT_TRUE(c_sum) << r.what;
    EXPECT_STREQ(c_sum.get(), r.checksum) << r.what;
  }
}

}  // namespace
