/*
 * Encrypts and decrypts byte strings under a password with AES-256-CBC, computes AES-CMAC tags,
 * and offers small block helpers. Both CBC directions take the same path: getAES256Key turns the
 * password into a key held in a self-wiping Aes256Key, then run_cbc drives the OpenSSL cipher,
 * with a CbcStep naming the errors to queue. The IV travels in the first 16 bytes of the encrypted
 * value, so decryption needs only the password and that value. Output lengths are written only on
 * success.
 */
#include "core/crypto_utils.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"

namespace {

constexpr int kPbkdf2Iterations = 1000;

// A derived key wiped when it goes out of scope.
struct Aes256Key {
  // Uninitialised until getAES256Key succeeds, so the key must not be used before that call
  // returns 1.
  unsigned char bytes[AES256_KEY_LEN];
  // A plain memset just before the end of the object's life could be optimised away;
  // OPENSSL_cleanse is not. As a destructor it also covers the early returns of both CBC
  // functions.
  ~Aes256Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The OpenSSL calls below take int lengths, so a size_t is checked here before each narrowing
// cast.
bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Runs the cipher over in, appending to out; returns the bytes written or
// -1 with the failing step's reason queued.
struct CbcStep {
  // Function and reason codes for one direction, so that encryption and decryption can share
  // run_cbc and still queue their own errors.
  int function;
  int init_reason;
  int update_reason;
  int final_reason;
};

long run_cbc(const CbcStep &step, int encrypt, const unsigned char *key,
             const unsigned char *iv, const unsigned char *in, size_t len,
             unsigned char *out) {
  kavo::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv,
                                 encrypt))
    return KAVO_FAIL(-1, ERR_UTIL_error(step.function, step.init_reason,
                                        OPENSSL_FILE, OPENSSL_LINE));
  int n = 0;
  // An input longer than INT_MAX is refused before the cast and reported as a failed update.
  if (!fits_int(len) ||
      !EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)))
    return KAVO_FAIL(-1, ERR_UTIL_error(step.function, step.update_reason,
                                        OPENSSL_FILE, OPENSSL_LINE));
  int tail = 0;
  // Encrypting, this step writes the padded last block; decrypting, it checks the padding and
  // releases the block held back. Encrypting 20 bytes gives n 16 and tail 16, so 32; decrypting
  // those 32 gives 16 and 4, so 20 again.
  if (!EVP_CipherFinal_ex(ctx.get(), out + n, &tail))
    return KAVO_FAIL(-1, ERR_UTIL_error(step.function, step.final_reason,
                                        OPENSSL_FILE, OPENSSL_LINE));
  return static_cast<long>(n) + tail;
}

// CMAC runs on a CBC cipher whose variant follows from the key length; null marks a length that
// AES does not have.
const char *cmac_cipher(size_t key_len) {
  switch (key_len) {
    case 16:
      return "AES-128-CBC";
    case 24:
      return "AES-192-CBC";
    case 32:
      return "AES-256-CBC";
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" {

int getAES256Key(unsigned char key[AES256_KEY_LEN], const char *password,
                 size_t password_len, const unsigned char *salt,
                 size_t salt_len) {
  static const unsigned char kNoSalt[1] = {0};
  // A null salt overrides whatever salt_len the caller passed, and the one-byte array supplies a
  // valid pointer of which no byte is read.
  if (!salt) {
    salt = kNoSalt;
    salt_len = 0;
  }
  // The length checks must come first: a password length cast to -1 would make OpenSSL measure the
  // password with strlen.
  if (!fits_int(password_len) || !fits_int(salt_len) ||
      !PKCS5_PBKDF2_HMAC(password, static_cast<int>(password_len), salt,
                         static_cast<int>(salt_len), kPbkdf2Iterations,
                         EVP_sha1(), AES256_KEY_LEN, key))
    return KAVO_FAIL(0, UTILerr(UTIL_F_AES_CBC_ENCRYPT,
                                UTIL_R_CANNOT_DERIVE_ENCRYPTION_KEY));
  return 1;
}

// Room for the IV plus at most one whole block of padding. A 16-byte value fills it exactly, 16 +
// 32 = 48; a 20-byte one uses 48 of 52.
size_t getAESCBCOutputBufSize(size_t len) { return len + 2 * AES_BLOCK_LEN; }

int aes_cbc_encrypt(const unsigned char *value, size_t len, unsigned char *out,
                    const char *password, size_t password_len,
                    size_t *out_len) {
  // The IV goes straight to the front of out, where run_cbc reads it back. The key depends on the
  // password alone, so the fresh IV is what makes equal values encrypt differently.
  if (RAND_bytes(out, AES_IV_LEN) != 1)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_AES_CBC_ENCRYPT, UTIL_R_CANNOT_MAKE_RANDOM_BYTES));
  Aes256Key key;
  if (!getAES256Key(key.bytes, password, password_len, nullptr, 0)) return 0;
  static const CbcStep kEncrypt = {
      UTIL_F_AES_CBC_ENCRYPT, UTIL_R_ENCRYPT_INIT_FAILED,
      UTIL_R_ENCRYPT_UPDATE_FAILED, UTIL_R_ENCRYPT_FINAL_FAILED};
  long n = run_cbc(kEncrypt, 1, key.bytes, out, value, len, out + AES_IV_LEN);
  if (n < 0) return 0;
  *out_len = AES_IV_LEN + static_cast<size_t>(n);
  return 1;
}

int aes_cbc_decrypt(const unsigned char *enc, size_t len, unsigned char *out,
                    const char *password, size_t password_len,
                    size_t *out_len) {
  // Without this check len - AES_IV_LEN would wrap around. An input of exactly 16 bytes passes but
  // fails in the final step, as it holds no padded block.
  if (len < AES_IV_LEN)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_AES_CBC_DECRYPT, UTIL_R_DECRYPT_UPDATE_FAILED));
  Aes256Key key;
  if (!getAES256Key(key.bytes, password, password_len, nullptr, 0)) return 0;
  static const CbcStep kDecrypt = {
      UTIL_F_AES_CBC_DECRYPT, UTIL_R_DECRYPT_INIT_FAILED,
      UTIL_R_DECRYPT_UPDATE_FAILED, UTIL_R_DECRYPT_FINAL_FAILED};
  long n = run_cbc(kDecrypt, 0, key.bytes, enc, enc + AES_IV_LEN,
                   len - AES_IV_LEN, out);
  if (n < 0) {
    // The update step may have written plaintext before the padding check failed, so all len bytes
    // that the caller had to provide are wiped.
    OPENSSL_cleanse(out, len);
    return 0;
  }
  *out_len = static_cast<size_t>(n);
  return 1;
}

int aes_cmac(const unsigned char *msg, size_t len, unsigned char mac[CMAC_LEN],
             const unsigned char *key, size_t key_len) {
  const char *cipher = cmac_cipher(key_len);
  // An unsupported key length leaves cipher, algorithm and ctx null in turn, so the one test of
  // ctx covers all three failures.
  kavo::Ptr<EVP_MAC, EVP_MAC_free> algorithm(
      cipher ? EVP_MAC_fetch(nullptr, "CMAC", nullptr) : nullptr);
  kavo::Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(
      algorithm ? EVP_MAC_CTX_new(algorithm.get()) : nullptr);
  if (!ctx)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_AES_CBC_ENCRYPT, UTIL_R_ENCRYPT_INIT_FAILED));
  // The cast only satisfies the non-const parameter type; length 0 lets OpenSSL measure the name
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
                                       const_cast<char *>(cipher), 0),
      OSSL_PARAM_construct_end()};
  size_t out_len = 0;
  if (!EVP_MAC_init(ctx.get(), key, key_len, params) ||
      !EVP_MAC_update(ctx.get(), msg, len) ||
      !EVP_MAC_final(ctx.get(), mac, &out_len, CMAC_LEN) || out_len != CMAC_LEN)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_AES_CBC_ENCRYPT, UTIL_R_ENCRYPT_FINAL_FAILED));
  return 1;
}

void xorBlock(unsigned char *target, const unsigned char *source, size_t n) {
  for (size_t i = 0; i < n; ++i) target[i] ^= source[i];
}

void shiftLeftOne(unsigned char block[AES_BLOCK_LEN]) {
  // Going upwards reads block[i + 1] before it is shifted. Neighbours 01 80 become 03 00 when the
  // byte after them has a clear top bit. The top bit of block[0] is lost, so a caller that needs
  // it must test it first.
  for (int i = 0; i < AES_BLOCK_LEN; ++i) {
    unsigned char carry = i + 1 < AES_BLOCK_LEN ? block[i + 1] >> 7 : 0;
    block[i] = static_cast<unsigned char>((block[i] << 1) | carry);
  }
}

void print_cmac(FILE *stream, const unsigned char *bytes, size_t n) {
  // The colon depends on a following byte, so none trails; with n 0 only the newline is written.
  for (size_t i = 0; i < n; ++i)
    fprintf(stream, i + 1 < n ? "%02x:" : "%02x", bytes[i]);
  fputc('\n', stream);
}

}  // extern "C"
