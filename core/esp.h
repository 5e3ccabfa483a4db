// The encapsulation of a partner-encrypted packet's payload (SPI, sequence
// number, IV, AES-256-CBC ciphertext with self-describing padding, an
// HMAC-SHA512 integrity check value), the per-partner, per-hour security
// association that carries its keys and anti-replay window, and the hour
// counter that names the hourly keys.  The byte layout is what partners
// read: it never changes.
#ifndef KAVO_CORE_ESP_H
#define KAVO_CORE_ESP_H

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the hour counter when non-zero (0 unless a program sets it).
extern unsigned int manual_counter;

// The clock the counter and new SAs read; null restores time().  Lets
// tests cross hour boundaries without waiting.
void SKIP_setClock(time_t (*now)(void));

// Whole hours since 1995-01-01 00:00:00 UTC, or manual_counter.
unsigned int current_skipcounter(void);

// Bytes of an hour key.
#define SE_SA_KEY_LENGTH 128

typedef struct SE_SA {
  uint32_t highestSeq;    // highest sequence number accepted so far
  uint32_t replayBitmap;  // bit k: highestSeq - k was accepted
  uint32_t outboundSeq;   // last sequence number sent
  const EVP_CIPHER *cipher;
  const EVP_MD *digest;
  int icvLength;
  int macKeyLength;
  unsigned char *key;  // the hour key, wiped before it is freed
  size_t keyLength;
  uint32_t counter;  // the hour counter this SA belongs to
} SE_SA;

// A new SA for the current hour counter; null on failure.
SE_SA *se_sa_new(void);
// Wipes the key and frees; null allowed.
void se_sa_free(SE_SA *sa);

// 0 when seq may be accepted, -1 for a replay or a number too old.
int check_sequence(const SE_SA *sa, uint32_t seq);
// Records an accepted number in the window.
void update_sequence(SE_SA *sa, uint32_t seq);

// The most bytes encode_esp adds to a payload: 136.
int esp_overhead(const SE_SA *sa);

// Encapsulates the payload with the first 64 bytes of auth_key and the
// first 32 of enc_key; out must hold len + esp_overhead bytes.  0 or -1.
int encode_esp(SE_SA *sa, const unsigned char *auth_key,
               const unsigned char *enc_key, const unsigned char *payload,
               size_t len, unsigned char *out, size_t *out_len);

// Checks and decrypts; out must hold len - 88 bytes.  A packet that fails
// any check leaves the window unchanged.  0 or -1.
int decode_esp(SE_SA *sa, const unsigned char *auth_key,
               const unsigned char *enc_key, const unsigned char *data,
               size_t len, unsigned char *out, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
