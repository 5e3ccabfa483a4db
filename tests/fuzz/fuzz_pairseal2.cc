// Partner-encrypted packets.  The first input byte picks the layer:
// - even: the rest is a whole packet for the receiver of a fixed pair of
//   partners (header fields, hour counter, key names, packet key, then the
//   encapsulated payload);
// - odd: the rest is an encapsulated payload (SPI, sequence number, IV,
//   ciphertext) under fixed packet keys, to which the integrity check value
//   is appended here, so that the checks behind it (decryption, padding,
//   replay window) see the fuzzer's bytes.
// Keys and the hour counter are fixed, so the seed packets stay valid.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/esp.h"
#include "core/pairseal2.h"

namespace {

constexpr unsigned kCounter = 280000;
constexpr size_t kIcvLength = 64;
// What decoding takes off a packet and off an encapsulated payload.
constexpr size_t kPacketOverhead = 268;
constexpr size_t kPayloadOverhead = 88;
// Base64 of fixed private keys: the sender's and the receiver's.
constexpr char kSenderKey[] = "c2VuZGVyLWtleS1mb3ItdGhlLWZ1enotdGFyZ2V0ISE=";
constexpr char kReceiverKey[] = "cmVjZWl2ZXIta2V5LWZvci10aGUtZnV6ei10YXJnZXQ=";

unsigned char auth_key[64];
unsigned char enc_key[32];

PAIRSEAL2 *receiver() {
  static PAIRSEAL2 *ctx = [] {
    manual_counter = kCounter;
    for (size_t i = 0; i < sizeof auth_key; ++i) auth_key[i] = uint8_t(i);
    for (size_t i = 0; i < sizeof enc_key; ++i) enc_key[i] = uint8_t(0x80 + i);
    PAIRSEAL2 *sender = PAIRSEAL2_new();
    PAIRSEAL2 *r = PAIRSEAL2_new();
    if (!sender || !r || PAIRSEAL2_set_me(sender, kSenderKey) != 0 ||
        PAIRSEAL2_set_me(r, kReceiverKey) != 0)
      __builtin_trap();
    char *sender_public = PAIRSEAL2_my_public(sender);
    if (!sender_public || PAIRSEAL2_add_partner(r, sender_public) != 0)
      __builtin_trap();
    OPENSSL_free(sender_public);
    PAIRSEAL2_free(sender);
    return r;
  }();
  return ctx;
}

// Output buffers have exactly the room the interface promises, so that a
// write past it is caught.
std::unique_ptr<unsigned char[]> room(size_t size, size_t overhead) {
  return std::make_unique<unsigned char[]>(size > overhead ? size - overhead
                                                           : 0);
}

void decode_packet(const uint8_t *data, size_t size) {
  auto out = room(size, kPacketOverhead);
  size_t out_len = 0;
  if (PAIRSEAL2_decode_packet(receiver(), data, size, out.get(), &out_len) ==
          0 &&
      out_len + kPacketOverhead > size)
    __builtin_trap();
  char name[33];
  int known = 0;
  PAIRSEAL2_decode_partner(receiver(), data, size, name, &known);
}

void decode_payload(const uint8_t *data, size_t size) {
  std::vector<unsigned char> packet(data, data + size);
  packet.resize(size + kIcvLength);
  size_t icv_len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, auth_key,
                 sizeof auth_key, data, size, packet.data() + size, kIcvLength,
                 &icv_len) ||
      icv_len != kIcvLength)
    return;
  SE_SA *sa = se_sa_new();
  if (!sa) return;
  auto out = room(packet.size(), kPayloadOverhead);
  size_t out_len = 0;
  if (decode_esp(sa, auth_key, enc_key, packet.data(), packet.size(), out.get(),
                 &out_len) == 0) {
    if (out_len + kPayloadOverhead > packet.size()) __builtin_trap();
    // The same packet again is a replay.
    if (decode_esp(sa, auth_key, enc_key, packet.data(), packet.size(),
                   out.get(), &out_len) == 0)
      __builtin_trap();
  }
  se_sa_free(sa);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  receiver();
  if (data[0] & 1)
    decode_payload(data + 1, size - 1);
  else
    decode_packet(data + 1, size - 1);
  ERR_clear_error();
  return 0;
}
