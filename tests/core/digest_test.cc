/*
 * Checks the texts that digests are shown as: colon-separated hex, certificate fingerprints and
 * the names derived from key texts. Expected values come from fixed tables or from independent
 * tools, the openssl command and python3, so both must be installed where the tests run. Results
 * arrive as allocated C strings and pass through one helper that frees them and turns a null into
 * a visible marker, which lets failures sit in the same tables as successes.
 */
#include "core/digest.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/ptr.h"
#include "core/util_err.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"

namespace {

using Text = kavo::OpenSSLPtr<char>;

// Takes ownership of the text, so a result may be passed in directly and must not be used
// afterwards.
std::string str(char *p) {
  Text t(p);
  return t ? std::string(t.get()) : std::string("<null>");
}

// The first line a shell command prints, without its newline.
std::string run(const std::string &command) {
  // With no newline in the output, find gives npos and the whole text is kept.
  std::string out = kavo::test::run_shell(command).out;
  return out.substr(0, out.find('\n'));
}

// The bytes are held with an explicit length because one case is a single zero byte, which a plain
// C string would lose.
TEST(DigestTextTest, HexWithColons) {
  struct Case {
    std::string bytes;
    const char *want;
  } cases[] = {
      {std::string("\x01\xab", 2), "01:AB"},
      {"", ""},
      {std::string("\x00", 1), "00"},
      {std::string("\xff\x10\x0f", 3), "FF:10:0F"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(str(UTIL_digest_hex_encode(c.bytes.data(), c.bytes.size())),
              c.want);
}

// Colons are put into plain hex digits. An odd count, a count beyond the text's end ("0A" with 4)
// and a null text are refused, while a count of 0 gives an empty text.
TEST(DigestTextTest, CorrectDigest) {
  struct Case {
    const char *text;
    size_t n;
    const char *want;
  } cases[] = {
      {"0AFF", 4, "0A:FF"}, {"", 0, ""},         {"0AF", 3, "<null>"},
      {"AB", 2, "AB"},      {"0A", 4, "<null>"}, {nullptr, 2, "<null>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(str(UTIL_correctDigest(c.text, c.n)), c.want)
        << (c.text ? c.text : "(null)");
}

TEST(DigestTextTest, Sha1OfBytes) {
  EXPECT_EQ(str(UTIL_binarySHA1HexDigest("abc", 3)),
            "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D");
}

// The certificate's fingerprint as the openssl tool prints it.
TEST(DigestTextTest, CertificateDigestMatchesOpensslTool) {
  kavo::test::TempDir dir;
  const std::string pem = dir.file("cert.pem");
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt "
                    "ec_paramgen_curve:P-256 -nodes -subj /CN=t -days 1 "
                    "-keyout " +
                    dir.file("key.pem") + " -out " + pem + " 2>/dev/null")
                       .c_str()),
            0);
  FILE *f = fopen(pem.c_str(), "r");
  ASSERT_NE(f, nullptr);
  kavo::X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  ASSERT_TRUE(cert);
  for (const char *md : {"sha1", "md5", "sha256"}) {
    std::string want = run("openssl x509 -noout -fingerprint -" +
                           std::string(md) + " -in " + pem);
    // The tool prints a label, '=' and the digest; only the part behind '=' is compared.
    want = want.substr(want.find('=') + 1);
    // SHA-1 is requested by passing no algorithm, which checks the default as well.
    const EVP_MD *alg = std::string(md) == "sha1"  ? nullptr
                        : std::string(md) == "md5" ? EVP_md5()
                                                   : EVP_sha256();
    EXPECT_EQ(str(CERT_hex_digest(cert.get(), alg)), want) << md;
  }
}

TEST(KeyNameTest, DigestsOfDecodedKeyBytes) {
  // A stand-in key text: any bytes serve, the names only hash them.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMk";
  // The same key with line breaks and a space inside must give the same names, since white space
  // is not part of the encoded bytes.
  const std::string broken = key.substr(0, 20) + "\n" + key.substr(20, 8) +
                             "\r\n " + key.substr(28) + "\n";
  std::string script = "import base64,hashlib;b=base64.b64decode(\"" + key +
                       "\");print(hashlib.sha512(b).hexdigest().upper(),"
                       "hashlib.md5(b).hexdigest().upper())";
  // One run gives both digests: 128 digits of SHA-512, a space, then 32 digits of MD5 starting at
  // offset 129.
  std::string both = run("python3 -c '" + script + "'");
  ASSERT_EQ(both.size(), 128u + 1 + 32u) << "python3 did not run";
  for (const std::string &text : {key, broken}) {
    EXPECT_EQ(str(PAIRSEAL2_keyname(text.c_str())), both.substr(0, 128));
    EXPECT_EQ(str(PAIRSEAL2_keyname_md5(text.c_str())), both.substr(129));
  }
  // 32 hex digits and the terminating zero.
  EXPECT_EQ(PAIRSEAL2_name_md5_size(), 33);
}

// The texts are empty, outside the alphabet, valid with a stray character behind, too short for
// one byte, and blank. Both functions must refuse each, and the oldest error entry must name the
// function that was called.
TEST(KeyNameTest, RefusesTextsThatDoNotDecode) {
  for (const char *text : {"", "!!!!", "QUJD*", "Q", "   "}) {
    ERR_clear_error();
    EXPECT_EQ(str(PAIRSEAL2_keyname(text)), "<null>") << text;
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), UTIL_R_INVALID_ENCODED_DH_KEY);
    EXPECT_STREQ(ERRLIB_oldestFunction(), "PAIRSEAL2_KEYNAME");
    // Without this the entry of the first function would still be the oldest one and hide that of
    // the second.
    ERR_clear_error();
    EXPECT_EQ(str(PAIRSEAL2_keyname_md5(text)), "<null>") << text;
    EXPECT_STREQ(ERRLIB_oldestFunction(), "PAIRSEAL2_KEYNAME_MD5");
  }
  ERR_clear_error();
}

}  // namespace
