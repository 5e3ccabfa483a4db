// Partner encryption: two parties that know each other's Diffie-Hellman
// public keys (2048-bit MODP group, generator 2) exchange encrypted,
// authenticated packets without a handshake.  The context holds the own
// key and the partners; each partner keeps the hour keys of the previous,
// current and next hour, derived from the shared secret.
//
// Properties of the packet format that callers must know: the sender ids
// in the header are not covered by the integrity check (a packet proves
// its sender only by decoding with that sender's keys), and replay windows
// live only in memory (a new context, a new own key or a new hour accepts
// a packet seen before).
#ifndef KAVO_CORE_PAIRSEAL2_H
#define KAVO_CORE_PAIRSEAL2_H

#include <stddef.h>

#include "core/digest.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PAIRSEAL2 PAIRSEAL2;

// An empty context; null on failure.  PAIRSEAL2_free: null allowed.
PAIRSEAL2 *PAIRSEAL2_new(void);
void PAIRSEAL2_free(PAIRSEAL2 *ctx);

// A new private key of the group as key text (Base64 of its big-endian
// bytes without leading zeros); free with OPENSSL_clear_free or
// kavo::SecretStr.  Null on failure.
char *PAIRSEAL2_generate_key(void);

// Makes the private key text the own key and recomputes every partner.
// 0 on success.  -1 with the own key unchanged when the text is no key;
// -1 with the new key set when a partner's secret could not be recomputed:
// such partners are removed (they never keep keys without a secret).
int PAIRSEAL2_set_me(PAIRSEAL2 *ctx, const char *private_key_text);

// 1 when the own key is set, else 0.
int PAIRSEAL2_has_me(const PAIRSEAL2 *ctx);

// The own public key as key text; the own key must be set.
char *PAIRSEAL2_my_public(PAIRSEAL2 *ctx);

// Adds a partner (a known one stays as it is).  0 or -1.
int PAIRSEAL2_add_partner(PAIRSEAL2 *ctx, const char *public_key_text);

// Removes the partner of a 128-digit key name (either case); an unknown
// partner is no error.  0 or -1.
int PAIRSEAL2_delete_partner(PAIRSEAL2 *ctx, const char *key_name);

// The most bytes a packet adds to its payload: 316.
int PAIRSEAL2_overhead(void);

// Writes the packet for the partner; out holds len + 316 bytes.  0 or -1.
int PAIRSEAL2_encode_packet(PAIRSEAL2 *ctx, const char *partner_key_name,
                            const unsigned char *payload, size_t len,
                            unsigned char *out, size_t *out_len);

// Checks and decrypts a packet for the own key; out holds len - 268 bytes.
int PAIRSEAL2_decode_packet(PAIRSEAL2 *ctx, const unsigned char *packet,
                            size_t len, unsigned char *out, size_t *out_len);

// The sender's MD5 key name from the header (md5_name: 33 bytes) and
// whether that sender is a partner; nothing is decrypted or checked.
int PAIRSEAL2_decode_partner(PAIRSEAL2 *ctx, const unsigned char *packet,
                             size_t len, char *md5_name, int *known);

// DES odd parity on the three 8-byte parts of a 24-byte key.
void setDesParity3(unsigned char *key);
// One byte with odd parity (bit 0 adjusted).
unsigned char PAIRSEAL2_desOddParity(unsigned char b);

#ifdef __cplusplus
}
#endif

#endif
