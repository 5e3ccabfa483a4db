// The ACL payload's form as the synchronisation reads it: six blocks, each
// a big-endian length and its bytes, filling the payload exactly.
#include "servgate/acl_sync.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <string>

#include "tests/support/testsupport.h"

namespace {

using kavo::test::be32;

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
    EXPECT_EQ(SG_parseAclPayload(
                  reinterpret_cast<const unsigned char *>(r.payload.data()),
                  r.payload.size(), blocks, lengths),
              r.ok)
        << r.what;
  }
  const unsigned char *blocks[6];
  size_t lengths[6];
  ASSERT_TRUE(
      SG_parseAclPayload(reinterpret_cast<const unsigned char *>(six.data()),
                         six.size(), blocks, lengths));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(blocks[3]), lengths[3]),
            "p.q\n");
}

}  // namespace
