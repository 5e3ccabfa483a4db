/*
 * Turns digests and public keys into printable hexadecimal names. The colon-separated forms for
 * raw bytes, SHA-1 digests and certificates all end in UTIL_digest_hex_encode, while
 * UTIL_correctDigest adds colons to text that is already hexadecimal. The two key name functions
 * share key_name, which decodes the base64 text, hashes the bytes and encodes the result. Returned
 * strings are newly allocated and belong to the caller, and null means failure.
 */
#include "core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include <memory>

#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/xxxcode.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Two digits for each of the 16 MD5 bytes plus the terminating zero, 33 in all.
constexpr int kMd5NameSize = 2 * 16 + 1;

using Bytes = kavo::OpenSSLPtr<>;

// The key bytes of a public key text; null with function's failure queued.
Bytes decode_key_text(const char *text, size_t *len, int function,
                      kavo::err::Site at = {}) {
  Bytes key(text ? UTIL_base64DecodeStrict(text, -1, len) : nullptr);
  // Text that decodes to nothing is as invalid as text that does not decode, so no name is ever
  // made from an empty key.
  if (!key || *len == 0)
    return KAVO_FAIL(nullptr,
                     ERR_UTIL_error(function, UTIL_R_INVALID_ENCODED_DH_KEY,
                                    at.file, at.line));
  return key;
}

// Hashes the decoded key, not its text. Each null return has an entry queued under the caller's
// function code, at the site passed in.
char *key_name(const char *text, const EVP_MD *md, int function,
               kavo::err::Site at = {}) {
  size_t len = 0;
  Bytes key = decode_key_text(text, &len, function, at);
  if (!key) return nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!EVP_Digest(key.get(), len, digest, &digest_len, md, nullptr))
    return KAVO_FAIL(nullptr,
                     ERR_UTIL_error(function, UTIL_R_ERROR_CALCULATING_DIGEST,
                                    at.file, at.line));
  char *name = UTIL_hexEncode(digest, digest_len);
  if (!name) ERR_UTIL_error(function, UTIL_R_MALLOC_FAILURE, at.file, at.line);
  return name;
}

}  // namespace

extern "C" {

// Three bytes 0A FF 10 give "0A:FF:10", 3 * 3 - 1 = 8 characters plus the terminator. With n 0 the
// result is an empty string, handled apart because 3 * n - 1 would wrap around.
char *UTIL_digest_hex_encode(const void *bytes, size_t n) {
  const auto *in = static_cast<const unsigned char *>(bytes);
  // Two digits per byte and a colon between bytes.
  const size_t len = n == 0 ? 0 : 3 * n - 1;
  auto *out = static_cast<char *>(OPENSSL_malloc(len + 1));
  if (!out) return nullptr;
  char *o = out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) *o++ = ':';
    *o++ = kHexDigits[in[i] >> 4];
    *o++ = kHexDigits[in[i] & 0x0f];
  }
  *o = 0;
  return out;
}

// Null stands for a failed hash or a failed allocation alike; neither adds a UTIL entry here.
char *UTIL_binarySHA1HexDigest(const void *bytes, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!EVP_Digest(bytes, n, digest, &digest_len, EVP_sha1(), nullptr))
    return nullptr;
  return UTIL_digest_hex_encode(digest, digest_len);
}

char *CERT_hex_digest(X509 *cert, const EVP_MD *md) {
  KAVO_REQUIRE("CERT_hex_digest", cert != nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // A null md selects SHA-1. Only a hashing failure queues a UTIL entry here; a failed allocation
  // just returns null.
  if (!X509_digest(cert, md ? md : EVP_sha1(), digest, &digest_len))
    return KAVO_FAIL(nullptr, UTILerr(0, UTIL_R_CANNOT_HASH_CERTIFICATE));
  return UTIL_digest_hex_encode(digest, digest_len);
}

char *UTIL_correctDigest(const char *text, size_t n) {
  // A text shorter than n would be read past its end.
  if (!text || n % 2 != 0 || strnlen(text, n) < n) return nullptr;
  const size_t pairs = n / 2;
  const size_t len = pairs == 0 ? 0 : 3 * pairs - 1;
  auto *out = static_cast<char *>(OPENSSL_malloc(len + 1));
  if (!out) return nullptr;
  char *o = out;
  // "0AFF10" with n 6 becomes "0A:FF:10". Characters are copied as they are, with no check that
  // they are hexadecimal and no change of case.
  for (size_t i = 0; i < pairs; ++i) {
    if (i > 0) *o++ = ':';
    *o++ = text[2 * i];
    *o++ = text[2 * i + 1];
  }
  *o = 0;
  return out;
}

char *PAIRSEAL2_keyname(const char *public_key_text) {
  return key_name(public_key_text, EVP_sha512(), UTIL_F_PAIRSEAL2_KEYNAME);
}

char *PAIRSEAL2_keyname_md5(const char *public_key_text) {
  return key_name(public_key_text, EVP_md5(), UTIL_F_PAIRSEAL2_KEYNAME_MD5);
}

// Counts the terminator, so it serves as a buffer size rather than a string length.
int PAIRSEAL2_name_md5_size(void) { return kMd5NameSize; }

}  // extern "C"
