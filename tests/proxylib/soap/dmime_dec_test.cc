/*
 * Tests the decoder for base64, quoted-printable and identity transfer encodings. Encoded bytes go
 * in with MID_addRawData, decoded ones come out with MID_readData, and MID_finalize declares the
 * input complete, after which MID_isEOD tells whether it ended properly. Hand-written cases cover
 * the edges, and fixtures made by python are decoded under several chunk and read sizes, where the
 * result must not depend on the split.
 */
#include "proxylib/soap/dmime_dec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "core/ptr.h"
#include "tests/proxylib/soap/mime_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using DecPtr = kavo::Ptr<MimeDecoder, MID_free>;

DecPtr make(const char *encoding) { return DecPtr(MID_new(encoding)); }

// Everything that can be read now; a negative read is reported as "ERROR".
std::string drain(MimeDecoder *d, size_t read_size = 4096) {
  // `out` is only the scratch buffer for one read; the loop gathers in `all` until a read returns
  // 0, so decoded bytes that precede an error are kept.
  std::string out(read_size, '\0'), all;
  for (ssize_t n; (n = MID_readData(d, out.data(), read_size)) != 0;) {
    if (n < 0) return all + "ERROR";
    all.append(out.data(), static_cast<size_t>(n));
  }
  return all;
}

// Feeds the input in chunks of the given sizes (cycled), reading after each.
std::string decode_in_chunks(const char *encoding, const std::string &in,
                             const std::function<size_t()> &chunk,
                             size_t read_size, int *eod) {
  DecPtr d = make(encoding);
  std::string out;
  for (size_t at = 0; at < in.size();) {
    // The last chunk is cut to what remains. A chunk size of 0 would not advance `at`, so the
    // callbacks return at least 1 for non-empty input.
    size_t n = std::min(chunk(), in.size() - at);
    EXPECT_EQ(MID_addRawData(d.get(), in.data() + at, n), 1);
    at += n;
    out += drain(d.get(), read_size);
  }
  MID_finalize(d.get());
  out += drain(d.get(), read_size);
  *eod = MID_isEOD(d.get());
  return out;
}

TEST(MidTest, KindFromEncoding) {
  struct Case {
    const char *encoding;
    int kind;
  } cases[] = {
      {"BASE64", MID_KIND_BASE64},           {"base64", MID_KIND_BASE64},
      {"Quoted-Printable", MID_KIND_QUOTED}, {"8bit", MID_KIND_IDENTITY},
      {"binary", MID_KIND_IDENTITY},         {"x-gzip", MID_KIND_IDENTITY},
      {nullptr, MID_KIND_IDENTITY},
  };
  for (const auto &c : cases)
    EXPECT_EQ(make(c.encoding)->kind, c.kind) << (c.encoding ? c.encoding : "");
}

TEST(MidTest, IdentityKeepsTheDelimiterCrlfBack) {
  DecPtr d = make("8bit");
  EXPECT_EQ(MID_addRawData(d.get(), "ab\r\ncd\r\n", 8), 1);
  // The CRLF before a delimiter belongs to the delimiter, not to the content, so the final one is
  // held back while the inner one is delivered.
  EXPECT_EQ(drain(d.get()), "ab\r\ncd");
  EXPECT_EQ(MID_isEOD(d.get()), 1);
  MID_finalize(d.get());
  EXPECT_EQ(MID_addRawData(d.get(), "x", 1), 0);
  EXPECT_EQ(MID_isFinalized(d.get()), 1);
}

TEST(MidTest, QuotedPrintableCases) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"=41\r\n", "A"},
      {"=4a\r\n", "J"},
      {"=4A\r\n", "J"},
      {"=ZZ\r\n", "=ZZ"},
      {"ab=\r\ncd\r\n", "abcd"},
      {"a=\r\n", "a="},  // a soft break right before the delimiter
      {"x=4\r\n", "x=4"},
      {"=\r\n", "="},
  };
  // Input that is no valid escape passes through unchanged, as "=ZZ" does, while "=" before an
  // inner CRLF joins the two lines.
  for (const auto &c : cases) {
    DecPtr d = make("quoted-printable");
    ASSERT_EQ(MID_addRawData(d.get(), c.in, strlen(c.in)), 1);
    MID_finalize(d.get());
    EXPECT_EQ(drain(d.get()), c.out) << c.in;
    EXPECT_EQ(MID_isEOD(d.get()), 1) << c.in;
  }
}

TEST(MidTest, QuotedPrintableWaitsForTheSecondDigit) {
  DecPtr d = make("quoted-printable");
  ASSERT_EQ(MID_addRawData(d.get(), "ab=4", 4), 1);
  // "=4" is half an escape, so it stays inside until the "1" arrives and completes "=41", which is
  // "A".
  EXPECT_EQ(drain(d.get()), "ab");
  ASSERT_EQ(MID_addRawData(d.get(), "1\r\n", 3), 1);
  EXPECT_EQ(drain(d.get()), "A");
  EXPECT_EQ(MID_isEOD(d.get()), 1);
}

TEST(MidTest, BrokenBase64IsAnError) {
  DecPtr d = make("base64");
  ASSERT_EQ(MID_addRawData(d.get(), "QUJD\r\nQ*==\r\n", 12), 1);
  MID_finalize(d.get());
  // The first group, "QUJD", is intact and comes out as "ABC"; the "*" in the second then makes
  // the next read negative.
  EXPECT_EQ(drain(d.get()), "ABCERROR");
  EXPECT_NE(MID_isEOD(d.get()), 1);

  DecPtr dangling = make("base64");
  // Four characters make three bytes; the fifth, "R", carries only 6 bits and can never fill a
  // byte, so the end is not reached even after finalising.
  ASSERT_EQ(MID_addRawData(dangling.get(), "QUJDR\r\n", 7), 1);
  EXPECT_EQ(drain(dangling.get()), "ABC");
  EXPECT_EQ(MID_isEOD(dangling.get()), 0);  // not finalised yet
  MID_finalize(dangling.get());
  EXPECT_EQ(drain(dangling.get()), "");
  EXPECT_EQ(MID_isEOD(dangling.get()), 0);  // a lone trailing character
}

// ---- Against python's base64 and quopri ----

class MidPythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kavo::test::TempDir;
    ASSERT_EQ(kavo::test::write_mime_fixtures(dir_->path()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void check(const char *encoding, const std::string &prefix, int count) {
    for (int i = 0; i < count; ++i) {
      std::string name = prefix + std::to_string(i);
      std::string in = kavo::test::read_file(dir_->file(name + ".in"));
      std::string want = kavo::test::read_file(dir_->file(name + ".out"));
      // Seeded with the fixture's index, so a failing split can be repeated. It is shared because
      // std::function copies its callable, and copies must draw from one sequence.
      auto rng = std::make_shared<std::mt19937>(i);
      struct Split {
        const char *what;
        std::function<size_t()> chunk;
        size_t read_size;
      } splits[] = {
          {"whole", [&] { return in.size(); }, 4096},
          {"1-byte", [] { return size_t{1}; }, 4096},
          {"4096", [] { return size_t{4096}; }, 4096},
          {"random",
           [rng] {
             return std::uniform_int_distribution<size_t>(1, 300)(*rng);
           },
           97},
          {"tiny reads", [] { return size_t{5}; }, 1},
      };
      for (const auto &s : splits) {
        int eod = 0;
        // Compared inside EXPECT_TRUE, so a mismatch prints the fixture and split names instead of
        // the whole decoded content.
        EXPECT_TRUE(
            decode_in_chunks(encoding, in, s.chunk, s.read_size, &eod) == want)
            << name << " " << s.what;
        EXPECT_EQ(eod, 1) << name << " " << s.what;
      }
    }
  }
  static kavo::test::TempDir *dir_;
};
kavo::test::TempDir *MidPythonTest::dir_ = nullptr;

TEST_F(MidPythonTest, Base64) { check("base64", "b64-", 9); }
TEST_F(MidPythonTest, QuotedPrintable) { check("quoted-printable", "qp-", 3); }

}  // namespace
