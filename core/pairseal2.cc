/*
 * Turns Diffie-Hellman keys into encrypted and authenticated packets between the own key and known
 * partners. The secret shared with a partner yields three hour keys (next, current, previous); an
 * hour key encrypts a random packet key Kp, and Kp yields the encryption and authentication keys
 * of the ESP part. PAIRSEAL2_set_me has to come before adding a partner or encoding, which both
 * require an own key. Encoding and decoding both move the partner's hour keys on and so change the
 * context; no lock is taken here, so calls on one context must not overlap.
 */
#include "core/pairseal2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <string.h>

#include <array>
#include <map>
#include <memory>

#include "core/check.h"
#include "core/esp.h"
#include "core/ptr.h"
#include "core/skip.h"
#include "core/util_err.h"
#include "core/xxxcode.h"

namespace {

constexpr char kGroup[] = "modp_2048";
// The 2048-bit prime takes 2048 / 8 = 256 bytes, the most a public number or a shared secret can
// need.
constexpr size_t kGroupBytes = 256;
constexpr size_t kSecretUsed = 128;  // bytes of the secret an hour key uses
// Two SHA-512 digests of 64 bytes, one after the other; deriveKpKey writes exactly this much.
constexpr size_t kDerivedLength = 128;
constexpr size_t kDigestLength = 64;
// Hashed into both packet keys, so the two ends must use the same value or they derive different
// keys.
constexpr unsigned char kPayloadAlgorithm = 250;

using Id = std::array<unsigned char, SKIP_ID_LENGTH>;
using BnPtr = kavo::Ptr<BIGNUM, BN_clear_free>;
using BnCtxPtr = kavo::Ptr<BN_CTX, BN_CTX_free>;
using ParamBldPtr = kavo::Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = kavo::Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using SaPtr = kavo::Ptr<SE_SA, se_sa_free>;

// Key material wiped when it goes out of scope, on every path.
template <size_t N>
struct Secret {
  unsigned char b[N] = {};
  Secret() = default;
  // Not copyable, so that no second copy of the bytes escapes the wipe in the destructor.
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { OPENSSL_cleanse(b, N); }
};

// One partner's keys. The destructor and the owning pointers rule out copies, so the map holds it
// through PartnerPtr and a Partner pointer stays good until the partner is erased or
// PAIRSEAL2_set_me replaces the records.
struct Partner {
  Id id{};
  unsigned char md5[SKIP_MD5_LENGTH] = {};
  BnPtr publicKey;
  SaPtr next, current, previous;
  unsigned char *secret = nullptr;
  // The length the derivation reported, which may be below the 256 bytes allocated.
  size_t secretLength = 0;

  // Leaves null and 0 behind, so it may run again: a failed compute_partner drops the secret and
  // the destructor then does so once more.
  void dropSecret() {
    OPENSSL_clear_free(secret, secretLength);
    secret = nullptr;
    secretLength = 0;
  }
  ~Partner() { dropSecret(); }
};

using PartnerPtr = std::unique_ptr<Partner>;

}  // namespace

// The own key is null until PAIRSEAL2_set_me succeeds, and myId and myMd5 stay zero until then.
// Partners are keyed by the SHA-512 of their public key bytes.
struct PAIRSEAL2 {
  kavo::PKeyPtr me;
  std::map<Id, PartnerPtr> partners;
  unsigned char myId[SKIP_ID_LENGTH] = {};
  unsigned char myMd5[SKIP_MD5_LENGTH] = {};
};

namespace {

// Fetched once: an implicit fetch per call costs more than hashing the
// few bytes of a packet key.
const EVP_MD *sha512() {
  // The static is set once even with several threads. A failed fetch is remembered too, and from
  // then on the built-in EVP_sha512 is used.
  static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md ? md : EVP_sha512();
}

const EVP_CIPHER *des3cbc() {
  static const EVP_CIPHER *cipher =
      EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
  return cipher ? cipher : EVP_des_ede3_cbc();
}

bool digest(const unsigned char *in, size_t n, const EVP_MD *md,
            unsigned char *out) {
  return EVP_Digest(in, n, out, nullptr, md, nullptr) == 1;
}

// The bytes of a key text; null with function's reason queued.  The bytes
// may be a private key: the caller wipes them.
kavo::OpenSSLPtr<> decode_key(const char *text, size_t *len, int function,
                              kavo::err::Site at = {}) {
  kavo::OpenSSLPtr<> bytes(UTIL_base64DecodeStrict(text, -1, len));
  if (!bytes || *len == 0) {
    if (bytes) OPENSSL_cleanse(bytes.get(), *len);
    return KAVO_FAIL(nullptr,
                     ERR_UTIL_error(function, UTIL_R_INVALID_ENCODED_DH_KEY,
                                    at.file, at.line));
  }
  return bytes;
}

// A number as key text: big-endian bytes without leading zeros, Base64.
char *key_text(const BIGNUM *bn, int function, kavo::err::Site at = {}) {
  const int n = BN_num_bytes(bn);
  // For the number 0, n is 0, and OPENSSL_malloc(0) returns null, which would look like running
  // out of memory; hence at least one byte.
  auto *bytes = static_cast<unsigned char *>(OPENSSL_malloc(n > 0 ? n : 1));
  if (!bytes)
    return KAVO_FAIL(nullptr, ERR_UTIL_error(function, UTIL_R_MALLOC_FAILURE,
                                             at.file, at.line));
  BN_bn2bin(bn, bytes);
  char *text = UTIL_base64Encode(bytes, static_cast<size_t>(n));
  // Wiped because PAIRSEAL2_generate_key passes a private key through here.
  OPENSSL_clear_free(bytes, static_cast<size_t>(n));
  if (!text) ERR_UTIL_error(function, UTIL_R_MALLOC_FAILURE, at.file, at.line);
  return text;
}

// A DH key object of the group from its numbers (priv may be null).
kavo::PKeyPtr newGroupDH(const BIGNUM *pub, const BIGNUM *priv) {
  // The builder keeps references to the numbers until OSSL_PARAM_BLD_to_param copies them, so pub
  // and priv must outlive that call. Without priv, the object is imported as a public key only, as
  // compute_partner needs it for the peer.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                       kGroup, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) ||
      (priv &&
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)))
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  kavo::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey,
                        priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return nullptr;
  return kavo::PKeyPtr(pkey);
}

// g^priv mod p, in constant time for the secret exponent.
BnPtr public_of(const BIGNUM *priv) {
  BnPtr p(BN_get_rfc3526_prime_2048(nullptr));
  BnPtr g(BN_new()), pub(BN_new());
  BnCtxPtr bn_ctx(BN_CTX_new());
  if (!p || !g || !pub || !bn_ctx || !BN_set_word(g.get(), 2) ||
      !BN_mod_exp_mont_consttime(pub.get(), g.get(), priv, p.get(),
                                 bn_ctx.get(), nullptr))
    return nullptr;
  return pub;
}

BnPtr bn_param(const EVP_PKEY *pkey, const char *name) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

// One hour key: SHA-512 of the first 128 bytes of the secret, the SA's
// counter and a byte 1, then the same with a byte 0.
int computePartnerN(SaPtr &slot, const unsigned char *secret, size_t secret_len,
                    int offset) {
  // Tested before the slot is touched, so a short secret leaves the old SA in place. A failure
  // after the reset below leaves the slot empty.
  KAVO_ENSURE(secret && secret_len >= kSecretUsed, -1,
              UTILerr(UTIL_F_COMPUTE_PARTNER_N, UTIL_R_KIJ_TOO_SHORT));
  const uint32_t kept = slot ? slot->counter : 0;
  slot.reset();
  SaPtr sa(se_sa_new());
  if (!sa) return -1;
  // A counter already in the slot wins over the offset. With an empty slot and a new SA that
  // starts at 100, offset +1 gives 101; with 99 kept in the slot the result is 99 whatever the
  // offset. A kept 0 counts as no counter.
  sa->counter = kept != 0 ? kept : sa->counter + static_cast<uint32_t>(offset);
  auto *key = static_cast<unsigned char *>(OPENSSL_malloc(SE_SA_KEY_LENGTH));
  if (!key)
    return KAVO_FAIL(-1,
                     UTILerr(UTIL_F_COMPUTE_PARTNER_N, UTIL_R_MALLOC_FAILURE));
  // Handed to the SA before hashing, so the early returns below need not free it. SE_SA_KEY_LENGTH
  // has to cover both digests, 2 * 64 bytes.
  sa->key = key;
  sa->keyLength = SE_SA_KEY_LENGTH;
  Secret<kSecretUsed + 5> work;
  memcpy(work.b, secret, kSecretUsed);
  // The counter goes in big-endian on any machine: 0x00012345 becomes 00 01 23 45. Both ends must
  // hash the same bytes to reach the same hour key.
  for (int i = 0; i < 4; ++i)
    work.b[kSecretUsed + i] =
        static_cast<unsigned char>(sa->counter >> (24 - 8 * i));
  work.b[kSecretUsed + 4] = 1;
  if (!digest(work.b, sizeof(work.b), sha512(), key)) return -1;
  work.b[kSecretUsed + 4] = 0;
  if (!digest(work.b, sizeof(work.b), sha512(), key + kDigestLength)) return -1;
  // Only a finished SA reaches the slot, so a filled slot never holds half a key.
  slot = std::move(sa);
  return 0;
}

// The shared secret with the partner and its three hour keys.  A partner
// that fails here holds no secret and no SA.
int compute_partner(Partner &partner, EVP_PKEY *me) {
  // The old secret goes first, because the pointer is overwritten below and would otherwise leak
  // unwiped.
  partner.dropSecret();
  auto fail = [&partner]() {
    partner.next.reset();
    partner.current.reset();
    partner.previous.reset();
    partner.dropSecret();
    return -1;
  };
  kavo::PKeyPtr peer = newGroupDH(partner.publicKey.get(), nullptr);
  kavo::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, me, nullptr));
  auto *secret = static_cast<unsigned char *>(OPENSSL_zalloc(kGroupBytes));
  if (!secret)
    return KAVO_FAIL(fail(),
                     UTILerr(UTIL_F_COMPUTE_PARTNER, UTIL_R_MALLOC_FAILURE));
  size_t len = kGroupBytes;
  // Padding is off, so leading zero bytes of the secret are stripped and len may be less than 256.
  // This is part of the format: hour keys use the first 128 bytes, and padding would shift them
  // for such secrets, giving keys the other end does not have.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret, &len) != 1) {
    // The partner does not own the buffer yet, so fail() would not free it.
    OPENSSL_clear_free(secret, kGroupBytes);
    return fail();
  }
  partner.secret = secret;
  partner.secretLength = len;
  if (len < kSecretUsed)
    return KAVO_FAIL(fail(),
                     UTILerr(UTIL_F_COMPUTE_PARTNER, UTIL_R_KIJ_TOO_SHORT));
  if (computePartnerN(partner.next, secret, len, +1) != 0 ||
      computePartnerN(partner.current, secret, len, 0) != 0 ||
      computePartnerN(partner.previous, secret, len, -1) != 0)
    return fail();
  return 0;
}

// The partner's record for the own key me, made aside from the old one:
// the hour counters go on, the secret and hour keys are new.
PartnerPtr recomputed(const Partner &old, EVP_PKEY *me) {
  auto fresh = std::make_unique<Partner>();
  fresh->id = old.id;
  memcpy(fresh->md5, old.md5, sizeof(fresh->md5));
  fresh->publicKey.reset(BN_dup(old.publicKey.get()));
  if (!fresh->publicKey)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_COMPUTE_PARTNER, UTIL_R_MALLOC_FAILURE));
  const std::pair<const SaPtr *, SaPtr *> slots[] = {
      {&old.next, &fresh->next},
      {&old.current, &fresh->current},
      {&old.previous, &fresh->previous}};
  // These SAs carry nothing but the counter. computePartnerN reads it through compute_partner and
  // puts a complete SA in their place; a slot that was empty stays empty here and gets its counter
  // from the offset.
  for (const auto &[from, to] : slots) {
    if (!*from) continue;
    to->reset(se_sa_new());
    if (!*to) return nullptr;
    (*to)->counter = (*from)->counter;
  }
  if (compute_partner(*fresh, me) != 0) return nullptr;
  return fresh;
}

// Moves the partner's SAs on to the current hour.
int updatePartnerContext(Partner &p) {
  const uint32_t n = current_skipcounter();
  // The usual case within one hour: the SAs stay as they are, and with them the state they keep
  // between packets.
  if (p.current && p.current->counter == n) return 0;
  // Shifts at least once and at most three times, since a moved-from slot is null and a null
  // previous ends the loop. From 99, 100, 101 (previous, current, next) with n = 101, one shift
  // gives 100, 101, empty. With n = 102, two shifts give 101, empty, empty. With n = 110, all
  // three end empty. The SAs that survive are moved, not rebuilt, so their state goes on.
  do {
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
  } while (p.previous && p.previous->counter + 1 != n);
  // The shift has always emptied next, so it is rebuilt each time; current and previous are
  // rebuilt only when the clock moved further than the SAs at hand.
  if (computePartnerN(p.next, p.secret, p.secretLength, +1) != 0) return -1;
  if (!p.current &&
      computePartnerN(p.current, p.secret, p.secretLength, 0) != 0)
    return -1;
  if (!p.previous &&
      computePartnerN(p.previous, p.secret, p.secretLength, -1) != 0)
    return -1;
  return 0;
}

// The result is borrowed from the context; null when the id is unknown, with no reason queued, so
// callers add their own.
Partner *find_partner_raw(PAIRSEAL2 *ctx, const unsigned char *id) {
  Id key;
  memcpy(key.data(), id, key.size());
  auto it = ctx->partners.find(key);
  return it == ctx->partners.end() ? nullptr : it->second.get();
}

// The id of a 128-digit key name; false with "invalid partner name".
bool decode_name(const char *name, Id *id, int function,
                 kavo::err::Site at = {}) {
  size_t len = 0;
  kavo::OpenSSLPtr<> bytes(UTIL_hexDecode(name, strlen(name), &len));
  KAVO_ENSURE(
      bytes && len == id->size(), false,
      ERR_UTIL_error(function, UTIL_R_INVALID_PARTNER_NAME, at.file, at.line));
  memcpy(id->data(), bytes.get(), id->size());
  return true;
}

// Null has two causes: a malformed name, which queues "invalid partner name", and a well-formed
// name that is not in the map, which queues nothing here.
Partner *find_partner(PAIRSEAL2 *ctx, const char *name) {
  Id id;
  if (!decode_name(name, &id, UTIL_F_FIND_PARTNER)) return nullptr;
  return find_partner_raw(ctx, id.data());
}

// 128 bytes: SHA-512 of Kp, the algorithm byte and first, then of Kp, the
// algorithm byte and second.
bool deriveKpKey(const unsigned char *kp, unsigned char alg,
                 unsigned char first, unsigned char second,
                 unsigned char *out) {
  Secret<SKIP_KP_LENGTH + 2> work;
  memcpy(work.b, kp, SKIP_KP_LENGTH);
  // The last two bytes keep the derived keys apart: derive_keys uses 2 and 0 for the encryption
  // key and 3 and 1 for the authentication key, so the four digests of one Kp have different
  // inputs.
  work.b[SKIP_KP_LENGTH] = alg;
  work.b[SKIP_KP_LENGTH + 1] = first;
  if (!digest(work.b, sizeof(work.b), sha512(), out)) return false;
  work.b[SKIP_KP_LENGTH + 1] = second;
  return digest(work.b, sizeof(work.b), sha512(), out + kDigestLength);
}

// The packet's encryption key E (DES parity on its first 24 bytes, as the
// format has always had it) and authentication key A.
bool derive_keys(const unsigned char *kp, unsigned char *e, unsigned char *a) {
  if (!deriveKpKey(kp, kPayloadAlgorithm, 2, 0, e)) return false;
  // Parity changes bytes of the finished key, so both ends must apply it at this point;
  // PAIRSEAL2_decode_packet does the same.
  setDesParity3(e);
  return deriveKpKey(kp, kPayloadAlgorithm, 3, 1, a);
}

// Kp under three-key triple DES in CBC mode, zero IV, no padding.
bool crypt_kp(const unsigned char *hour_key, const unsigned char *in,
              unsigned char *out, int enc) {
  static const unsigned char zero_iv[8] = {};
  kavo::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The function code tells the direction, since the reasons below name decryption in both.
  const int function = enc ? UTIL_F_ENCRYPT_KP : UTIL_F_DECRYPT_KP;
  if (!ctx) return KAVO_FAIL(false, UTILerr(function, UTIL_R_MALLOC_FAILURE));
  // Triple DES takes only the first 24 bytes of the hour key. With padding off, the output is as
  // long as the input, which requires SKIP_KP_LENGTH to be a multiple of the 8-byte block.
  KAVO_ENSURE(EVP_CipherInit_ex(ctx.get(), des3cbc(), nullptr, hour_key,
                                zero_iv, enc) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1,
              false, UTILerr(function, UTIL_R_DECRYPT_INIT_FAILED));
  int n1 = 0, n2 = 0;
  KAVO_ENSURE(EVP_CipherUpdate(ctx.get(), out, &n1, in, SKIP_KP_LENGTH) == 1,
              false, UTILerr(function, UTIL_R_DECRYPT_UPDATE_FAILED));
  KAVO_ENSURE(EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) == 1 &&
                  n1 + n2 == SKIP_KP_LENGTH,
              false, UTILerr(function, UTIL_R_FAILED_TO_DECRYPT));
  return true;
}

bool has_key(const SE_SA *sa) { return sa && sa->key && sa->keyLength > 0; }

}  // namespace

extern "C" {

// Replaces the lowest bit so that the byte has an odd number of ones. 0x06 has two ones in its
// upper seven bits and becomes 0x07; 0x03 has one there and becomes 0x02. The incoming lowest bit
// does not matter.
unsigned char PAIRSEAL2_desOddParity(unsigned char b) {
  unsigned ones = 0;
  for (int i = 1; i < 8; ++i) ones += (b >> i) & 1u;
  return static_cast<unsigned char>((b & 0xFE) | ((ones & 1u) ? 0 : 1));
}

// Works in place on exactly 24 bytes, three DES keys of 8 bytes; anything after them in a longer
// key is untouched.
void setDesParity3(unsigned char *key) {
  KAVO_REQUIRE("setDesParity3", key != nullptr);
  for (int i = 0; i < 24; ++i) key[i] = PAIRSEAL2_desOddParity(key[i]);
}

PAIRSEAL2 *PAIRSEAL2_new(void) {
  auto *ctx = new (std::nothrow) PAIRSEAL2;
  if (!ctx) UTILerr(UTIL_F_PAIRSEAL2_NEW, UTIL_R_MALLOC_FAILURE);
  return ctx;
}

// Null is allowed. The partners' destructors wipe their shared secrets on the way.
void PAIRSEAL2_free(PAIRSEAL2 *ctx) { delete ctx; }

// Returns the private number as key text, the form PAIRSEAL2_set_me reads. The public text is
// obtained by setting this key and calling PAIRSEAL2_my_public.
char *PAIRSEAL2_generate_key(void) {
  kavo::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char *>(kGroup), 0),
      OSSL_PARAM_construct_end()};
  EVP_PKEY *pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &pkey) != 1)
    return nullptr;
  kavo::PKeyPtr key(pkey);
  BnPtr priv = bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  if (!priv) return nullptr;
  return key_text(priv.get(), UTIL_F_PAIRSEAL2_GENERATE_KEY);
}

// Derives the public number and the own id from the private one, then renews all partners for the
// new key. Works on a context that already has an own key as well as on a new one.
int PAIRSEAL2_set_me(PAIRSEAL2 *ctx, const char *private_key_text) {
  KAVO_REQUIRE("PAIRSEAL2_set_me", ctx && private_key_text);
  size_t len = 0;
  kavo::OpenSSLPtr<> bytes =
      decode_key(private_key_text, &len, UTIL_F_PAIRSEAL2_SET_ME);
  if (!bytes) return -1;
  BnPtr priv(BN_secure_new());
  if (priv) BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
  const bool read =
      priv && BN_bin2bn(bytes.get(), static_cast<int>(len), priv.get());
  // Wiped before the result is looked at, so the failure path leaves no plain copy either.
  OPENSSL_cleanse(bytes.get(), len);
  // Zero is valid Base64 but no key: "AA==" decodes to one zero byte and is refused here.
  KAVO_ENSURE(read && !BN_is_zero(priv.get()), -1,
              UTILerr(UTIL_F_PAIRSEAL2_SET_ME, UTIL_R_INVALID_ENCODED_DH_KEY));
  BnPtr pub = public_of(priv.get());
  if (!pub) return -1;
  kavo::PKeyPtr me = newGroupDH(pub.get(), priv.get());
  if (!me) return -1;

  // The id covers the number without leading zero bytes, exactly what key_text encodes for
  // PAIRSEAL2_my_public. A public number with a zero top byte is hashed as 255 bytes. Hashing a
  // padded 256 would give an id that no partner computes from the published text. The number is
  // below the 2048-bit prime, so it fits pub_bytes.
  const int n = BN_num_bytes(pub.get());
  unsigned char pub_bytes[kGroupBytes];
  BN_bn2bin(pub.get(), pub_bytes);
  unsigned char id[SKIP_ID_LENGTH], md5[SKIP_MD5_LENGTH];
  if (!digest(pub_bytes, static_cast<size_t>(n), sha512(), id) ||
      !digest(pub_bytes, static_cast<size_t>(n), EVP_md5(), md5))
    return -1;

  // Every partner is recomputed aside first: a failed call leaves the own
  // key and every partner as they were, and a successful one leaves no
  // partner with hour keys of the old key and no secret.
  std::map<Id, PartnerPtr> partners;
  for (const auto &[partner_id, partner] : ctx->partners) {
    PartnerPtr fresh = recomputed(*partner, me.get());
    if (!fresh) return -1;
    partners.emplace(partner_id, std::move(fresh));
  }
  // Nothing from here on can fail. After the swap the old records sit in the local map, and its
  // destruction wipes their secrets.
  ctx->me = std::move(me);
  memcpy(ctx->myId, id, sizeof(id));
  memcpy(ctx->myMd5, md5, sizeof(md5));
  ctx->partners.swap(partners);
  return 0;
}

int PAIRSEAL2_has_me(const PAIRSEAL2 *ctx) {
  KAVO_REQUIRE("PAIRSEAL2_has_me", ctx != nullptr);
  return ctx->me ? 1 : 0;
}

char *PAIRSEAL2_my_public(PAIRSEAL2 *ctx) {
  KAVO_REQUIRE("PAIRSEAL2_my_public", ctx && ctx->me);
  BnPtr pub = bn_param(ctx->me.get(), OSSL_PKEY_PARAM_PUB_KEY);
  if (!pub)
    return KAVO_FAIL(
        nullptr, UTILerr(UTIL_F_PAIRSEAL2_MY_PUBLIC, UTIL_R_MALLOC_FAILURE));
  return key_text(pub.get(), UTIL_F_PAIRSEAL2_MY_PUBLIC);
}

// The partner is computed in full before the map is looked at, so a key that cannot be used fails
// even when others are present, and a failure leaves the map unchanged.
int PAIRSEAL2_add_partner(PAIRSEAL2 *ctx, const char *public_key_text) {
  KAVO_REQUIRE("PAIRSEAL2_add_partner", ctx && ctx->me && public_key_text);
  size_t len = 0;
  kavo::OpenSSLPtr<> bytes =
      decode_key(public_key_text, &len, UTIL_F_PAIRSEAL2_ADD_PARTNER);
  if (!bytes) return -1;
  auto partner = std::make_unique<Partner>();
  partner->publicKey.reset(
      BN_bin2bn(bytes.get(), static_cast<int>(len), nullptr));
  if (!partner->publicKey)
    return KAVO_FAIL(-1,
                     UTILerr(UTIL_F_PARTNER_CTX_NEW, UTIL_R_MALLOC_FAILURE));
  // The id is taken over the decoded bytes as given, not over the number, so the text must have no
  // leading zero bytes to match the id its owner computes in PAIRSEAL2_set_me.
  if (!digest(bytes.get(), len, sha512(), partner->id.data()) ||
      !digest(bytes.get(), len, EVP_md5(), partner->md5))
    return -1;
  if (compute_partner(*partner, ctx->me.get()) != 0) return -1;
  // A known partner keeps its SAs, so its sequence numbers and replay
  // windows go on.
  ctx->partners.try_emplace(partner->id, std::move(partner));
  return 0;
}

// Deleting an unknown partner succeeds; only a malformed name gives -1. The partner's SAs go too,
// so adding it again starts with new ones.
int PAIRSEAL2_delete_partner(PAIRSEAL2 *ctx, const char *key_name) {
  KAVO_REQUIRE("PAIRSEAL2_delete_partner", ctx && key_name);
  Id id;
  if (!decode_name(key_name, &id, UTIL_F_PAIRSEAL2_DELETE_PARTNER)) return -1;
  ctx->partners.erase(id);
  return 0;
}

int PAIRSEAL2_overhead(void) { return SKIP_HEADER_LENGTH + 136; }

// Builds the SKIP header followed directly by the ESP part in out. Kp is drawn anew for each
// packet and travels encrypted under the current hour key. On failure *out_len stays 0, though out
// may already have been written to.
int PAIRSEAL2_encode_packet(PAIRSEAL2 *ctx, const char *partner_key_name,
                            const unsigned char *payload, size_t len,
                            unsigned char *out, size_t *out_len) {
  KAVO_REQUIRE("PAIRSEAL2_encode_packet", ctx && ctx->me && partner_key_name &&
                                              (payload || len == 0) && out &&
                                              out_len);
  *out_len = 0;
  Partner *p = find_partner(ctx, partner_key_name);
  KAVO_ENSURE(
      p, -1, UTILerr(UTIL_F_PAIRSEAL2_ENCODE_PACKET, UTIL_R_PARTNER_NOT_FOUND));
  KAVO_ENSURE(
      has_key(p->current.get()), -1,
      UTILerr(UTIL_F_PAIRSEAL2_ENCODE_PACKET, UTIL_R_INVALID_PARTNER_CONTEXT));
  // Must come before current is used, because it can replace that SA. Success guarantees a filled
  // current, so the key needs no second test.
  KAVO_ENSURE(
      updatePartnerContext(*p) == 0, -1,
      UTILerr(UTIL_F_PAIRSEAL2_ENCODE_PACKET, UTIL_R_CONTEXT_UPDATE_FAILED));
  Secret<SKIP_KP_LENGTH> kp;
  unsigned char encrypted_kp[SKIP_KP_LENGTH];
  Secret<kDerivedLength> e, a;
  if (RAND_bytes(kp.b, SKIP_KP_LENGTH) != 1 ||
      !crypt_kp(p->current->key, kp.b, encrypted_kp, 1))
    return -1;
  if (!derive_keys(kp.b, e.b, a.b))
    return KAVO_FAIL(-1,
                     UTILerr(UTIL_F_DERIVE_ENCAUTHKEY, UTIL_R_MALLOC_FAILURE));
  size_t header_len = 0, esp_len = 0;
  // The header carries the counter of the hour key used, which is how the receiver picks the
  // matching SA, and both ids, by which it recognises itself and the sender.
  encode_skip(out, &header_len, p->current->counter, encrypted_kp, ctx->myId,
              ctx->myMd5, p->id.data());
  if (encode_esp(p->current.get(), a.b, e.b, payload, len, out + header_len,
                 &esp_len) != 0)
    return -1;
  *out_len = header_len + esp_len;
  return 0;
}

// Checks recipient, sender and hour in that order before any decryption. A missing own key is an
// ordinary failure here, reported as an unknown recipient, whereas encoding treats it as a bug in
// the caller.
int PAIRSEAL2_decode_packet(PAIRSEAL2 *ctx, const unsigned char *packet,
                            size_t len, unsigned char *out, size_t *out_len) {
  KAVO_REQUIRE("PAIRSEAL2_decode_packet", ctx && packet && out && out_len);
  *out_len = 0;
  uint32_t counter = 0;
  if (decode_skip_fixed(packet, len, &counter) != 0) return -1;
  unsigned char id[SKIP_ID_LENGTH];
  if (decode_skip_dnsid(packet, len, id) != 0) return -1;
  KAVO_ENSURE(
      ctx->me && CRYPTO_memcmp(id, ctx->myId, sizeof(id)) == 0, -1,
      UTILerr(UTIL_F_PAIRSEAL2_DECODE_PACKET, UTIL_R_RECIPIENT_UNKNOWN));
  if (decode_skip_snsid(packet, len, id) != 0) return -1;
  Partner *p = find_partner_raw(ctx, id);
  KAVO_ENSURE(
      p, -1, UTILerr(UTIL_F_PAIRSEAL2_DECODE_PACKET, UTIL_R_PARTNER_NOT_FOUND));
  KAVO_ENSURE(
      updatePartnerContext(*p) == 0, -1,
      UTILerr(UTIL_F_PAIRSEAL2_DECODE_PACKET, UTIL_R_CONTEXT_UPDATE_FAILED));
  SE_SA *sa = nullptr;
  // The neighbouring hours allow for clocks that differ and packets that cross the hour. With SAs
  // for 99, 100 and 101, a packet of hour 99 or 101 is still matched, and one of hour 98 is
  // outside the window.
  for (SE_SA *cand : {p->next.get(), p->current.get(), p->previous.get()})
    if (!sa && cand && cand->counter == counter) sa = cand;
  KAVO_ENSURE(sa, -1,
              UTILerr(UTIL_F_PAIRSEAL2_DECODE_PACKET,
                      UTIL_R_PACKET_OUTSIDE_SKIP_WINDOW));
  KAVO_ENSURE(
      has_key(sa), -1,
      UTILerr(UTIL_F_PAIRSEAL2_DECODE_PACKET, UTIL_R_INVALID_PARTNER_CONTEXT));
  unsigned char encrypted_kp[SKIP_KP_LENGTH];
  Secret<SKIP_KP_LENGTH> kp;
  if (decode_skip_kp(packet, len, encrypted_kp) != 0 ||
      !crypt_kp(sa->key, encrypted_kp, kp.b, 0))
    return -1;
  Secret<kDerivedLength> e, a;
  // The same derivation as derive_keys, written out so that the two failures have reasons of their
  // own. The algorithm and the byte pairs must stay equal to those in derive_keys, or packets from
  // the encoder no longer open.
  KAVO_ENSURE(deriveKpKey(kp.b, kPayloadAlgorithm, 2, 0, e.b), -1,
              UTILerr(UTIL_F_PAIRSEAL2_DECODE_PACKET,
                      UTIL_R_CANNOT_DERIVE_ENCRYPTION_KEY));
  setDesParity3(e.b);
  KAVO_ENSURE(deriveKpKey(kp.b, kPayloadAlgorithm, 3, 1, a.b), -1,
              UTILerr(UTIL_F_PAIRSEAL2_DECODE_PACKET,
                      UTIL_R_CANNOT_DERIVE_AUTHENTICATION_KEY));
  // Passes the SA that matched the packet's hour, not always the current one, so the state
  // decode_esp works on belongs to the key in use.
  return decode_esp(sa, a.b, e.b, packet + SKIP_HEADER_LENGTH,
                    len - SKIP_HEADER_LENGTH, out, out_len);
}

// Reads the sender from the header alone, with no decryption, so the name is what the packet
// states and not proof of origin. An unknown sender is still a success, with *known 0. It works
// without an own key and leaves the partner's hour keys alone.
int PAIRSEAL2_decode_partner(PAIRSEAL2 *ctx, const unsigned char *packet,
                             size_t len, char *md5_name, int *known) {
  KAVO_REQUIRE("PAIRSEAL2_decode_partner", ctx && packet && md5_name && known);
  *known = 0;
  uint32_t counter = 0;
  unsigned char md5[SKIP_MD5_LENGTH], id[SKIP_ID_LENGTH];
  if (decode_skip_fixed(packet, len, &counter) != 0 ||
      decode_skip_snsid(packet, len, id) != 0 ||
      decode_skip_snsid_md5(packet, len, md5) != 0)
    return -1;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Two upper-case digits per byte, high half first: 0xAF becomes "AF". With the final NUL,
  // md5_name needs 2 * SKIP_MD5_LENGTH + 1 bytes.
  for (size_t i = 0; i < sizeof(md5); ++i) {
    md5_name[2 * i] = kHex[md5[i] >> 4];
    md5_name[2 * i + 1] = kHex[md5[i] & 0x0f];
  }
  md5_name[2 * sizeof(md5)] = 0;
  *known = find_partner_raw(ctx, id) ? 1 : 0;
  return 0;
}

}  // extern "C"
