/*
 * Checks the hex and Base64 coders against fixed tables, against python3's output and in round
 * trips. Test input is rebuilt from its length alone by sample_bytes, whose formula the python
 * script repeats, so only lengths and encodings pass between the processes. Whole-buffer results
 * are OpenSSL allocations freed by the smart pointers, and decoded bytes are copied out with an
 * explicit count so that zero bytes survive. The streaming decoder is driven through init, updates
 * and a final call on one state object.
 */
#include "core/xxxcode.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdio.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "core/util_err.h"
#include "tests/support/run_capture.h"

namespace {

using Text = kavo::OpenSSLPtr<char>;
using Bytes = kavo::OpenSSLPtr<>;

std::string to_string(const unsigned char *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Test input of a given length: every byte value turns up across lengths.
std::string sample_bytes(size_t n) {
  std::string s(n, '\0');
  // 37 is odd, so i * 37 takes all 256 values modulo 256 and an input of 256 bytes or more holds
  // every byte. For n = 1 the one byte is 11 + 0xF0 = 0xFB. A change here must be made in
  // python_vectors' script too.
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 37 + n * 11 + 0xF0) & 0xFF);
  return s;
}

std::string hex_of(const std::string &s) {
  Text t(UTIL_hexEncode(s.data(), s.size()));
  return t.get();
}

// A refusal becomes "<null>", which keeps it apart from a decoded empty string.
std::string unhex(const std::string &hex) {
  size_t n = 0;
  Bytes b(UTIL_hexDecode(hex.c_str(), hex.size(), &n));
  return b ? to_string(b.get(), n) : std::string("<null>");
}

// ---- Hexadecimal ----

TEST(HexTest, EncodesUppercase) {
  // The count of 4 is needed because the literal holds a zero byte, at which the plain std::string
  // constructor would stop.
  EXPECT_EQ(hex_of(std::string("\x0a\xff\x00\x7f", 4)), "0AFF007F");
  EXPECT_EQ(hex_of(""), "");
}

TEST(HexTest, DecodeTable) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;  // "<null>" for a refusal
  } cases[] = {
      {"0aFf", 4, std::string("\x0a\xff", 2)},
      {"abc", 3, "<null>"},  // odd length
      {"zz", 2, "<null>"},   // not digits
      {"0g", 2, "<null>"},
      {"", 0, ""},
      {"0aFf", 2, "\x0a"},  // only the first n characters
      {"0a", 100, "\x0a"},  // n past the end stops at the NUL
      {"00", 2, std::string("\0", 1)},
  };
  for (const auto &c : cases) {
    size_t n = 0;
    Bytes b(UTIL_hexDecode(c.text.c_str(), c.n, &n));
    std::string got = b ? to_string(b.get(), n) : "<null>";
    EXPECT_EQ(got, c.want) << c.text << " n=" << c.n;
    if (b) {
      EXPECT_EQ(b.get()[n], 0) << "NUL after the bytes";
    }
  }
  EXPECT_EQ(hexDigitValue('f'), 15);
  EXPECT_EQ(hexDigitValue('G'), -1);
}

TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(unhex(hex_of(all)), all);
}

// ---- Base64 against python3 ----

struct PythonVector {
  std::string bytes;
  std::string plain;  // base64.b64encode
  std::string lines;  // base64.encodebytes: 76 columns, "\n" after each line
};

// Runs python3 once for lengths 0 to 70 and reads its encodings back.
std::vector<PythonVector> python_vectors() {
  // The script prints "-" for an empty encoding so that the three reads below find three words,
  // and prints the encodebytes text as hex because its newlines would otherwise split the record.
  const char *script =
      "import base64,sys\n"
      "for n in range(71):\n"
      "  b=bytes(((i*37+n*11+0xF0)&0xFF) for i in range(n))\n"
      "  print(n, base64.b64encode(b).decode() or \"-\","
      " base64.encodebytes(b).hex() or \"-\")\n";
  // The shell gets the script inside single quotes, so the script must not contain one itself.
  std::string command = "python3 -c '" + std::string(script) + "'";
  std::istringstream lines(kavo::test::run_shell(command).out);
  std::vector<PythonVector> out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    size_t n;
    std::string plain, lines_hex;
    in >> n >> plain >> lines_hex;
    if (plain == "-") plain.clear();
    if (lines_hex == "-") lines_hex.clear();
    out.push_back({sample_bytes(n), plain, unhex(lines_hex)});
  }
  return out;
}

class Base64PythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = python_vectors(); }
  static std::vector<PythonVector> vectors_;
};
std::vector<PythonVector> Base64PythonTest::vectors_;

TEST_F(Base64PythonTest, EncodeMatches) {
  // Lengths 0 to 70 make 71 records. Without this check a failed python3 run would leave the
  // vector empty and the loop would pass with nothing compared.
  ASSERT_EQ(vectors_.size(), 71u) << "python3 did not run";
  for (const auto &v : vectors_) {
    if (v.bytes.empty()) continue;  // zero bytes fail (below)
    Text plain(UTIL_base64Encode(v.bytes.data(), v.bytes.size()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.get(), v.plain) << "length " << v.bytes.size();
    // 76 columns hold 57 bytes (57 / 3 * 4), so lengths from 58 up need a second line. The last
    // argument picks "\n" at 0 and CRLF at 1.
    Text lines(UTIL_base64EncodeLines(v.bytes.data(), v.bytes.size(), 76, 0));
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines.get(), v.lines) << "length " << v.bytes.size();
  }
}

TEST_F(Base64PythonTest, DecodeMatchesWithAndWithoutBreaks) {
  ASSERT_EQ(vectors_.size(), 71u) << "python3 did not run";
  for (const auto &v : vectors_) {
    std::string crlf;  // the same text broken every 4 with CRLF and blanks
    for (size_t i = 0; i < v.plain.size(); ++i) {
      // Eight characters such as QUJDREVG become QUJD, the blanks and break, then REVG; no break
      // goes before the first group or after the last.
      if (i > 0 && i % 4 == 0) crlf += " \r\n\t";
      crlf += v.plain[i];
    }
    for (const std::string &text : {v.plain, v.lines, crlf}) {
      size_t n = 99;
      Bytes b(UTIL_base64Decode(text.c_str(), -1, &n));
      ASSERT_TRUE(b);
      EXPECT_EQ(to_string(b.get(), n), v.bytes) << text;
      EXPECT_EQ(b.get()[n], 0);
      Bytes strict(UTIL_base64DecodeStrict(text.c_str(), -1, &n));
      EXPECT_TRUE(strict) << text;
    }
  }
}

TEST(Base64Test, EncodingZeroBytesFails) {
  // ERR_peek_error returns the oldest queued error, so one left by earlier work would be taken for
  // this failure.
  ERR_clear_error();
  EXPECT_EQ(UTIL_base64Encode("", 0), nullptr);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()),
            UTIL_R_CANNOT_WRITE_TO_BASE64_BIO);
  EXPECT_STREQ(ERRLIB_oldestFunction(), "BASE64_ENCODE");
  ERR_clear_error();
}

// Long unbroken input is where a line-oriented decoder silently truncates.
TEST(Base64Test, LongUnbrokenTextRoundTrips) {
  std::string big = sample_bytes(300000);
  Text text(UTIL_base64Encode(big.data(), big.size()));
  size_t n = 0;
  Bytes back(UTIL_base64Decode(text.get(), -1, &n));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_string(back.get(), n), big);
}

TEST(Base64Test, CrlfLines) {
  std::string in = sample_bytes(100);
  // 100 bytes make 136 characters, split as 64 + 64 + 8, and the short last line ends in CRLF as
  // well.
  Text lines(UTIL_base64EncodeLines(in.data(), in.size(), 64, 1));
  std::string s = lines.get();
  EXPECT_EQ(s.substr(64, 2), "\r\n");
  EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
  size_t n = 0;
  Bytes back(UTIL_base64Decode(s.c_str(), -1, &n));
  EXPECT_EQ(to_string(back.get(), n), in);
}

TEST(Base64Test, MalformedText) {
  struct Case {
    const char *text;
    const char *lenient;  // what UTIL_base64Decode makes of it
    bool well_formed;
  } cases[] = {
      {"QUJD", "ABC", true},
      {"QUI", "AB", true},  // unpadded last group
      {"QQ", "A", true},
      {"QQ==", "A", true},
      {"QUI=", "AB", true},
      {"Q", "", false},          // a lone character is not a byte
      {"QQ=", "A", false},       // half the padding
      {"QQ===", "A", false},     // too much padding
      {"Q===", "", false},       // padding too early
      {"QQ==QUJD", "A", false},  // data after padding
      {"QUJD!QUJD", "ABC", false},
      {"!!!!", "", false},
      {"", "", true},
  };
  for (const auto &c : cases) {
    size_t n = 0;
    Bytes b(UTIL_base64Decode(c.text, -1, &n));
    // The lenient decoder returns a buffer even for "!!!!", with a count of 0, and otherwise keeps
    // the bytes ahead of the fault; the strict one reports the fault by returning null.
    ASSERT_TRUE(b) << c.text;
    EXPECT_EQ(to_string(b.get(), n), c.lenient) << c.text;
    Bytes strict(UTIL_base64DecodeStrict(c.text, -1, &n));
    EXPECT_EQ(strict != nullptr, c.well_formed) << c.text;
  }
}

TEST(Base64Test, ExplicitLengthStopsEarly) {
  size_t n = 0;
  Bytes b(UTIL_base64Decode("QUJDREVG", 4, &n));
  EXPECT_EQ(to_string(b.get(), n), "ABC");
}

// ---- Streaming decoder ----

// Decodes text fed in pieces of the given sizes (cycled).
std::string decode_in_pieces(const std::string &text,
                             const std::vector<size_t> &sizes, bool *ok) {
  UTIL_BASE64_DECODER d;
  UTIL_base64DecodeInit(&d);
  std::string out;
  size_t pos = 0, k = 0;
  *ok = true;
  while (pos < text.size()) {
    size_t take = std::min(sizes[k++ % sizes.size()], text.size() - pos);
    // The room equals the piece's length; the one byte more is a guard that keeps 0xEE unless the
    // decoder writes too much.
    std::vector<unsigned char> buf(take + 1, 0xEE);
    size_t got = 0;
    if (!UTIL_base64DecodeUpdate(&d, text.data() + pos, take, buf.data(), &got))
      *ok = false;
    EXPECT_LE(got, take) << "a piece yields at most its length";
    EXPECT_EQ(buf[take], 0xEE) << "no write past the room promised";
    // Output is kept after a failed piece too, so callers can see what was decoded before the
    // fault.
    out.append(reinterpret_cast<char *>(buf.data()), got);
    pos += take;
  }
  *ok = UTIL_base64DecodeFinal(&d) && *ok;
  return out;
}

TEST(Base64StreamTest, OneBytePiecesAndRandomSplits) {
  std::mt19937 rng(1234);
  for (size_t len : {1, 2, 3, 4, 5, 57, 58, 59, 200, 1000}) {
    std::string in = sample_bytes(len);
    Text lines(UTIL_base64EncodeLines(in.data(), in.size(), 76, 1));
    bool ok = false;
    EXPECT_EQ(decode_in_pieces(lines.get(), {1}, &ok), in) << len;
    EXPECT_TRUE(ok);
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> sizes;
      // Sizes from 1 to 9 cut through four-character groups and between CR and LF, so the decoder
      // must carry its state across calls.
      for (int i = 0; i < 16; ++i) sizes.push_back(rng() % 9 + 1);
      EXPECT_EQ(decode_in_pieces(lines.get(), sizes, &ok), in) << len;
      EXPECT_TRUE(ok);
    }
  }
}

TEST(Base64StreamTest, FaultStopsTheStream) {
  bool ok = true;
  EXPECT_EQ(decode_in_pieces("QUJD*QUJD", {1}, &ok), "ABC");
  EXPECT_FALSE(ok);
  UTIL_BASE64_DECODER d;
  UTIL_base64DecodeInit(&d);
  unsigned char out[8];
  size_t got = 1;
  // Two characters carry 12 bits, enough for one byte, which comes out before the padding is seen.
  EXPECT_EQ(UTIL_base64DecodeUpdate(&d, "QQ", 2, out, &got), 1);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(UTIL_base64DecodeUpdate(&d, "=", 1, out, &got), 1);
  // A final call that reports 0 does not end the stream: the second "=" is still accepted and the
  // next final call reports 1.
  EXPECT_EQ(UTIL_base64DecodeFinal(&d), 0) << "half the padding";
  EXPECT_EQ(UTIL_base64DecodeUpdate(&d, "=", 1, out, &got), 1);
  EXPECT_EQ(UTIL_base64DecodeFinal(&d), 1);
  EXPECT_EQ(UTIL_base64DecodeUpdate(&d, "QQ", 2, out, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(UTIL_base64DecodeUpdate(&d, "QQ", 2, out, &got), 0)
      << "stays failed";
}

}  // namespace
