/*
 * Checks the AES-CBC, CMAC, block and key derivation helpers against known sizes, published
 * vectors and their own inverse. The two wrappers below turn the raw-buffer calls into vectors and
 * strings: one sizes the output from the library's own estimate and trims it to the written
 * length, the other also reports the reason of a failure. Encrypted values are therefore compared
 * by size and by round trip, while the deterministic functions are compared byte for byte with
 * fixed answers.
 */
#include "core/crypto_utils.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util_err.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer is sized before the call and cut to the length reported back, so a caller sees the
// exact encrypted size and not the estimate.
Bytes encrypt(const std::string &value, const std::string &password) {
  Bytes out(getAESCBCOutputBufSize(value.size()));
  size_t len = 0;
  EXPECT_TRUE(aes_cbc_encrypt(
      reinterpret_cast<const unsigned char *>(value.data()), value.size(),
      out.data(), password.data(), password.size(), &len));
  out.resize(len);
  return out;
}

// 1 with the plaintext, or 0 with the reason of the newest entry.
int decrypt(const Bytes &enc, const std::string &password, std::string *out,
            int *reason) {
  // Entries left by an earlier failure would otherwise be taken for the reason of this one.
  ERR_clear_error();
  // The extra byte keeps the buffer non-empty, and its pointer usable, even for an empty input.
  Bytes plain(enc.size() + 1);
  size_t len = 0;
  int ok = aes_cbc_decrypt(enc.data(), enc.size(), plain.data(),
                           password.data(), password.size(), &len);
  if (ok)
    out->assign(reinterpret_cast<char *>(plain.data()), len);
  else
    *reason = ERR_GET_REASON(ERR_peek_last_error());
  return ok;
}

// The size is 16 bytes of IV plus the padded text. Padding adds at least one byte, so 15 fills one
// block (16 + 16 = 32) while 16 needs a second (16 + 32 = 48); 100 pads to 112 and gives 128.
TEST(CryptoUtils, EncryptedValueSizesFollowPadding) {
  struct Case {
    size_t len;
    size_t encrypted;
  } cases[] = {{0, 32}, {15, 32}, {16, 48}, {17, 48}, {100, 128}};
  for (const Case &c : cases) {
    EXPECT_EQ(encrypt(std::string(c.len, 'x'), "pw").size(), c.encrypted)
        << c.len;
  }
}

TEST(CryptoUtils, RoundTripWithFreshIvs) {
  Bytes a = encrypt("secret value", "master");
  Bytes b = encrypt("secret value", "master");
  // The first 16 bytes are the IV. Equal ones for the same value and password would show that the
  // IV is not fresh.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  std::string plain;
  int reason = 0;
  ASSERT_TRUE(decrypt(a, "master", &plain, &reason));
  EXPECT_EQ(plain, "secret value");
  ASSERT_TRUE(decrypt(b, "master", &plain, &reason));
  EXPECT_EQ(plain, "secret value");
}

TEST(CryptoUtils, WrongPasswordAndDamagedInputFail) {
  Bytes enc = encrypt("secret value", "master");
  // A wrong key passes the padding check about once in 256 tries; it must
  // never give back the value.
  int failures = 0;
  for (const char *wrong : {"Master", "master ", "x", "another", "pw"}) {
    std::string plain;
    int reason = 0;
    if (!decrypt(enc, wrong, &plain, &reason)) {
      EXPECT_EQ(reason, UTIL_R_DECRYPT_FINAL_FAILED);
      ++failures;
    } else {
      EXPECT_NE(plain, "secret value");
    }
  }
  // Five wrong passwords are tried; two may slip through the padding check by chance before the
  // test fails.
  EXPECT_GE(failures, 3);

  std::string plain;
  int reason = 0;
  // 15 bytes cannot hold even the IV, so the first stage fails. 16 zero bytes are an IV with no
  // block behind it, which is noticed only at the end.
  EXPECT_FALSE(decrypt(Bytes(15), "master", &plain, &reason));
  EXPECT_EQ(reason, UTIL_R_DECRYPT_UPDATE_FAILED);
  EXPECT_FALSE(decrypt(Bytes(16), "master", &plain, &reason));
  EXPECT_EQ(reason, UTIL_R_DECRYPT_FINAL_FAILED);
  EXPECT_FALSE(
      decrypt(Bytes(enc.begin(), enc.end() - 1), "master", &plain, &reason));
}

// Reads two digits at a time; a lone last digit would be dropped.
Bytes from_hex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<unsigned char>(std::stoi(hex.substr(i, 2), 0, 16)));
  return out;
}

TEST(CryptoUtils, CmacMatchesRfc4493) {
  const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes message = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // The lengths cover an empty message, one full block, a last block of 8 bytes (40 = 2 * 16 + 8)
  // and four full blocks. CMAC treats a full last block and a padded one differently.
  struct Case {
    size_t len;
    const char *mac;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const Case &c : cases) {
    unsigned char mac[CMAC_LEN];
    ASSERT_TRUE(aes_cmac(message.data(), c.len, mac, key.data(), key.size()));
    EXPECT_EQ(Bytes(mac, mac + CMAC_LEN), from_hex(c.mac)) << c.len;
  }
}

TEST(CryptoUtils, BlockHelpers) {
  // The carry crosses bytes: 0x81 in byte 15 becomes 0x02 and hands its top bit to byte 14. The
  // top bit of byte 0 is lost and not folded back in, as byte 15 shows.
  unsigned char block[16] = {0x80, 0x01};
  block[15] = 0x81;
  shiftLeftOne(block);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  EXPECT_EQ(block[14], 0x01);
  EXPECT_EQ(block[15], 0x02);
  unsigned char a[2] = {0xF0, 0x0F};
  const unsigned char b[2] = {0xFF, 0xFF};
  xorBlock(a, b, 2);
  EXPECT_EQ(a[0], 0x0F);
  EXPECT_EQ(a[1], 0xF0);
}

TEST(CryptoUtils, KeyDerivationIsPbkdf2Sha1) {
  // PBKDF2-HMAC-SHA1("password", "salt", 1000 iterations), first 20 bytes.
  unsigned char key[AES256_KEY_LEN];
  ASSERT_TRUE(getAES256Key(key, "password", 8,
                           reinterpret_cast<const unsigned char *>("salt"), 4));
  // Only 20 of the key's bytes are compared: that is one SHA-1 output block, which does not depend
  // on how long a key is asked for.
  EXPECT_EQ(Bytes(key, key + 20),
            from_hex("6e88be8bad7eae9d9e10aa061224034fed48d03f"));
}

}  // namespace
