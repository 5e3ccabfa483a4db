/*
 * Turns payloads into encrypted, authenticated packets and back, with an SE_SA holding the state
 * that lasts between calls. encode_esp takes the next outbound number from the SA, encrypts, then
 * computes the integrity value over everything written before it. decode_esp runs the replay
 * check, the integrity check, decryption and the padding check in that order, and records the
 * sequence number only when all of them have passed. The cipher and the unkeyed HMAC template are
 * shared by all packets, and one replaceable clock feeds both the hour counter and new SAs.
 */
#include "core/esp.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include "core/check.h"
#include "core/cursor.h"
#include "core/ptr.h"
#include "core/util_err.h"

unsigned int manual_counter = 0;

namespace {

constexpr time_t kEpoch1995 = 788918400;  // 1995-01-01 00:00:00 UTC
// 3600 steps of this size make 1073739600, so the start value se_sa_new computes fits a uint32_t
// and stays below 2^30.
constexpr uint32_t kSeqPerSecond = 298261;
constexpr uint32_t kSpi = 1;
constexpr size_t kSeqFieldsLength = 8;  // SPI and sequence number
constexpr size_t kIvLength = 16;
constexpr size_t kBlock = 16;
constexpr size_t kIcvLength = 64;
constexpr size_t kMacKeyLength = 64;
constexpr size_t kWindow = 32;

time_t (*g_injected)(void) = nullptr;

time_t now() {
  time_t (*injected)(void) = g_injected;
  return injected ? injected() : time(nullptr);
}

using CipherCtxPtr = kavo::Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacCtxPtr = kavo::Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// Algorithms fetched once: an implicit fetch per packet (by name, through
// the provider's tables) would cost more than a short packet's cipher.
const EVP_CIPHER *aes256cbc() {
  // A local static is initialised once, even when threads race here. A failed fetch is remembered
  // as null, and each later call then takes the built-in cipher below.
  static const EVP_CIPHER *cipher =
      EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher ? cipher : EVP_aes_256_cbc();
}

// An HMAC-SHA512 context without key; each packet duplicates it.
const EVP_MAC_CTX *hmac_template() {
  // Built at the first call and kept for the life of the process. A failure is kept too: the
  // template stays null and compute_icv then returns false for each packet.
  static EVP_MAC_CTX *ctx = [] {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once; null is
    // allowed.
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char *>("SHA512"), 0),
        OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// HMAC-SHA512 of data under the first 64 bytes of key into icv (64 bytes).
bool compute_icv(const SE_SA *sa, const unsigned char *key,
                 const unsigned char *data, size_t len, unsigned char *icv) {
  const EVP_MAC_CTX *tmpl = hmac_template();
  // The key goes into the copy only. Keying the shared template would mix the keys of different
  // SAs.
  MacCtxPtr ctx(tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr);
  size_t icv_len = 0;
  return ctx &&
         EVP_MAC_init(ctx.get(), key, static_cast<size_t>(sa->macKeyLength),
                      nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), data, len) == 1 &&
         EVP_MAC_final(ctx.get(), icv, &icv_len, kIcvLength) == 1 &&
         icv_len == kIcvLength;
}

}  // namespace

extern "C" {

void SKIP_setClock(time_t (*clock)(void)) { g_injected = clock; }

unsigned int current_skipcounter(void) {
  if (manual_counter != 0) return manual_counter;
  return static_cast<unsigned int>((now() - kEpoch1995) / 3600);
}

SE_SA *se_sa_new(void) {
  auto *sa = static_cast<SE_SA *>(OPENSSL_zalloc(sizeof(SE_SA)));
  if (!sa)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_SE_SA_NEW, UTIL_R_MALLOC_FAILURE));
  const time_t t = now() - kEpoch1995;
  // The start grows with the second within the hour: 30 seconds past gives 30 * 298261 = 8947830.
  // An SA made later in the same hour thus starts above the numbers of an earlier one, as long as
  // that one sent fewer than 298261 packets per second.
  sa->outboundSeq = static_cast<uint32_t>(t % 3600) * kSeqPerSecond;
  sa->cipher = aes256cbc();
  sa->digest = EVP_sha512();
  sa->icvLength = kIcvLength;
  sa->macKeyLength = kMacKeyLength;
  sa->counter = current_skipcounter();
  return sa;
}

void se_sa_free(SE_SA *sa) {
  if (!sa) return;
  // The SA owns key, which se_sa_new leaves null. Whoever sets it must hand over memory from
  // OPENSSL_malloc and set keyLength to its real size, because that many bytes are wiped here.
  OPENSSL_clear_free(sa->key, sa->keyLength);
  OPENSSL_cleanse(sa, sizeof(*sa));
  OPENSSL_free(sa);
}

int check_sequence(const SE_SA *sa, uint32_t seq) {
  KAVO_REQUIRE("check_sequence", sa != nullptr);
  if (seq > sa->highestSeq) return 0;
  const uint32_t d = sa->highestSeq - seq;
  // With highestSeq 100, number 69 is at distance 31 and still has a bit; 68 is at distance 32 and
  // is refused, seen before or not. The test also keeps the shift below under 32.
  if (d >= kWindow) return -1;
  return (sa->replayBitmap >> d) & 1u ? -1 : 0;
}

void update_sequence(SE_SA *sa, uint32_t seq) {
  KAVO_REQUIRE("update_sequence", sa != nullptr);
  if (seq > sa->highestSeq) {
    // Going from 100 to 103 shifts by 3, so the bit for 100 moves from position 0 to 3 and
    // position 0 is free for 103.
    const uint32_t shift = seq - sa->highestSeq;
    // Shifting a 32-bit value by 32 or more is undefined: clear instead.
    sa->replayBitmap = shift >= kWindow ? 0 : sa->replayBitmap << shift;
    sa->replayBitmap |= 1u;
    sa->highestSeq = seq;
    return;
  }
  const uint32_t d = sa->highestSeq - seq;
  if (d < kWindow) sa->replayBitmap |= 1u << d;
}

int esp_overhead(const SE_SA *sa) {
  KAVO_REQUIRE("esp_overhead", sa != nullptr);
  return sa->icvLength + static_cast<int>(kIvLength + kSeqFieldsLength) +
         3 * static_cast<int>(kBlock);
}

int encode_esp(SE_SA *sa, const unsigned char *auth_key,
               const unsigned char *enc_key, const unsigned char *payload,
               size_t len, unsigned char *out, size_t *out_len) {
  KAVO_REQUIRE("encode_esp", sa && auth_key && enc_key && out && out_len &&
                                 (payload || len == 0));
  *out_len = 0;
  kavo::Writer seq_fields(out, kSeqFieldsLength);
  // The number is used up before anything can fail, so a failed call leaves a gap rather than a
  // number that is sent twice.
  if (!seq_fields.put_u32(kSpi) || !seq_fields.put_u32(++sa->outboundSeq))
    return -1;
  unsigned char *iv = out + kSeqFieldsLength;
  if (RAND_bytes(iv, kIvLength) != 1) return -1;

  // Padding 1, 2, ... p, then p and the next-header byte 0.
  const size_t p = kBlock - 1 - ((len + 1) % kBlock);
  // The payload, the padding and the two last bytes fill whole blocks: len 20 gives p = 10 and 20
  // + 10 + 2 = 32. The largest p is 15, for example at len 15, so p + 2 needs at most these 17
  // bytes.
  unsigned char trailer[kBlock + 1];
  for (size_t i = 0; i < p; ++i) trailer[i] = static_cast<unsigned char>(i + 1);
  trailer[p] = static_cast<unsigned char>(p);
  trailer[p + 1] = 0;

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char *ct = iv + kIvLength;
  int n1 = 0, n2 = 0, n3 = 0;
  // The library's own padding is switched off because the trailer already completes the last
  // block; otherwise a further block would be added.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), sa->cipher, nullptr, enc_key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &n1, payload, static_cast<int>(len)) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), ct + n1, &n2, trailer,
                        static_cast<int>(p + 2)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + n1 + n2, &n3) != 1)
    return -1;
  const size_t covered =
      kSeqFieldsLength + kIvLength + static_cast<size_t>(n1 + n2 + n3);
  // The value covers the SPI, the sequence number, the IV and the ciphertext, so it can only be
  // computed once encryption is finished.
  if (!compute_icv(sa, auth_key, out, covered, out + covered)) return -1;
  *out_len = covered + kIcvLength;
  return 0;
}

int decode_esp(SE_SA *sa, const unsigned char *auth_key,
               const unsigned char *enc_key, const unsigned char *data,
               size_t len, unsigned char *out, size_t *out_len) {
  KAVO_REQUIRE("decode_esp",
               sa && auth_key && enc_key && data && out && out_len);
  *out_len = 0;
  KAVO_ENSURE(len >= kIvLength + kIcvLength + kSeqFieldsLength, -1,
              UTILerr(UTIL_F_DECODE_ESP, UTIL_R_PACKET_TOO_SHORT));
  // The length check above leaves room for both words.
  kavo::Cursor seq_fields(data, kSeqFieldsLength);
  uint32_t spi = 0, seq = 0;
  KAVO_ENSURE(seq_fields.u32(&spi) && spi == kSpi && seq_fields.u32(&seq), -1,
              UTILerr(UTIL_F_DECODE_ESP, UTIL_R_EXPECTED_SKIP_SPI));
  // This cheap test spares the HMAC for replays. The number is not authenticated yet, so the
  // window must not be changed here.
  KAVO_ENSURE(check_sequence(sa, seq) == 0, -1,
              UTILerr(UTIL_F_DECODE_ESP, UTIL_R_SEQUENCE_CHECK_FAILED));

  const size_t covered = len - kIcvLength;
  unsigned char icv[kIcvLength];
  if (!compute_icv(sa, auth_key, data, covered, icv)) return -1;
  // The comparison takes the same time wherever the bytes differ, so it does not show how much of
  // a value was right.
  KAVO_ENSURE(CRYPTO_memcmp(icv, data + covered, kIcvLength) == 0, -1,
              UTILerr(UTIL_F_DECODE_ESP, UTIL_R_AUTHENTICATION_FAILED));

  const unsigned char *iv = data + kSeqFieldsLength;
  const unsigned char *ct = iv + kIvLength;
  const size_t ct_len = covered - kSeqFieldsLength - kIvLength;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  KAVO_ENSURE(ctx &&
                  EVP_DecryptInit_ex(ctx.get(), sa->cipher, nullptr, enc_key,
                                     iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1,
              -1, UTILerr(UTIL_F_DECODE_ESP, UTIL_R_DECRYPT_INIT_FAILED));
  int n1 = 0, n2 = 0;
  KAVO_ENSURE(
      EVP_DecryptUpdate(ctx.get(), out, &n1, ct, static_cast<int>(ct_len)) == 1,
      -1, UTILerr(UTIL_F_DECODE_ESP, UTIL_R_DECRYPT_UPDATE_FAILED));
  // With padding off, this fails when the ciphertext is not a multiple of 16 bytes. What was
  // already decrypted is wiped.
  if (EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    OPENSSL_cleanse(out, ct_len);
    return KAVO_FAIL(-1,
                     UTILerr(UTIL_F_DECODE_ESP, UTIL_R_DECRYPT_FINAL_FAILED));
  }
  const size_t plain = static_cast<size_t>(n1 + n2);
  // Whole blocks were decrypted, so this catches the packet of exactly 88 bytes, whose ciphertext
  // is empty.
  if (plain < 2) {
    OPENSSL_cleanse(out, plain);
    return KAVO_FAIL(-1, UTILerr(UTIL_F_DECODE_ESP, UTIL_R_PACKET_TOO_SHORT));
  }
  const size_t p = out[plain - 2];
  // Keeps the index in the loop from going below zero. With plain = 32 and p = 10, bytes 20 to 29
  // must read 1 to 10 and the payload is the first 20 bytes.
  bool padding_ok = p + 2 <= plain;
  for (size_t i = 0; padding_ok && i < p; ++i)
    padding_ok = out[plain - 2 - p + i] == static_cast<unsigned char>(i + 1);
  if (!padding_ok) {
    OPENSSL_cleanse(out, plain);
    return KAVO_FAIL(-1, UTILerr(UTIL_F_DECODE_ESP, UTIL_R_INVALID_PADDING));
  }
  *out_len = plain - p - 2;
  update_sequence(sa, seq);
  return 0;
}

}  // extern "C"
