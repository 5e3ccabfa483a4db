// Partner-encrypted packets: encode + decode throughput of whole packets
// (two contexts) and of the encapsulation alone, against the same
// AES-256-CBC + HMAC-SHA512 done with EVP directly on the same buffers.
// Goal: ratio >= 0.8 (the packet's own overhead: one 3DES block and four
// SHA-512 runs per packet).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/esp.h"
#include "core/pairseal2.h"
#include "core/ptr.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The steady clock is monotonic, so a change of the system time during a run can't distort a rate.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The baseline: encrypt + MAC, then MAC check + decrypt.
double baseline(size_t size, int rounds) {
  // Keys and IV are drawn once, before the clock starts, so random generation adds nothing to the
  // baseline's time.
  unsigned char key[32], mac_key[64], iv[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(mac_key, sizeof mac_key);
  RAND_bytes(iv, sizeof iv);
  // Rounds up to whole AES blocks and adds at least one byte: 1400 gives 88 blocks or 1408 bytes,
  // and 64 gives 80.
  const size_t padded = (size / 16 + 1) * 16;
  Bytes plain(padded, 7), ct(padded), back(padded);
  unsigned char icv[64], icv2[64];
  size_t n = 0;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int l = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
    // The input is already whole blocks, so with padding off the update writes all of it. No final
    // call is needed, and ct can be exactly padded bytes long.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, ct.data(), &l, plain.data(), static_cast<int>(padded));
    EVP_CIPHER_CTX_free(c);
    // The MAC covers the ciphertext, so it has to follow the encryption.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, mac_key, 64,
              ct.data(), padded, icv, sizeof icv, &n);
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, mac_key, 64,
              ct.data(), padded, icv2, sizeof icv2, &n);
    c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
    // With padding on, the decrypting update would hold back the last block for a final call.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, back.data(), &l, ct.data(), static_cast<int>(padded));
    EVP_CIPHER_CTX_free(c);
  }
  return rounds / seconds_since(start);
}

// Both SAs and the two random inputs are made before the clock starts and serve every round. One
// SA only encodes and the other only decodes, each packet before the next is made. A failed decode
// gives a rate of 0.
double esp_only(size_t size, int rounds) {
  SE_SA *out_sa = se_sa_new(), *in_sa = se_sa_new();
  unsigned char a[128], e[128];
  RAND_bytes(a, sizeof a);
  RAND_bytes(e, sizeof e);
  Bytes payload(size, 7), packet(size + 136), back(size + 136);
  size_t n = 0, m = 0;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    encode_esp(out_sa, a, e, payload.data(), size, packet.data(), &n);
    if (decode_esp(in_sa, a, e, packet.data(), n, back.data(), &m) != 0)
      return 0;
  }
  const double rate = rounds / seconds_since(start);
  se_sa_free(out_sa);
  se_sa_free(in_sa);
  return rate;
}

// Each context gets its own key and then the other's public string, all outside the timed loop, so
// the rate covers only a's encoding and b's decoding.
double whole_packets(size_t size, int rounds) {
  kavo::Ptr<PAIRSEAL2, PAIRSEAL2_free> a(PAIRSEAL2_new()), b(PAIRSEAL2_new());
  kavo::SecretStr ka(PAIRSEAL2_generate_key()), kb(PAIRSEAL2_generate_key());
  PAIRSEAL2_set_me(a.get(), ka.get());
  PAIRSEAL2_set_me(b.get(), kb.get());
  kavo::OpenSSLPtr<char> pa(PAIRSEAL2_my_public(a.get())),
      pb(PAIRSEAL2_my_public(b.get()));
  PAIRSEAL2_add_partner(a.get(), pb.get());
  PAIRSEAL2_add_partner(b.get(), pa.get());
  // Computed from the same public string that a was given for its partner b.
  kavo::OpenSSLPtr<char> name_b(PAIRSEAL2_keyname(pb.get()));
  Bytes payload(size, 7), packet(size + 316), back(size + 316);
  size_t n = 0, m = 0;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    PAIRSEAL2_encode_packet(a.get(), name_b.get(), payload.data(), size,
                            packet.data(), &n);
    if (PAIRSEAL2_decode_packet(b.get(), packet.data(), n, back.data(), &m) !=
        0)
      return 0;
  }
  return rounds / seconds_since(start);
}

}  // namespace

int main() {
  printf("%8s %12s %12s %12s %8s %8s\n", "bytes", "evp/s", "esp/s", "packet/s",
         "esp", "packet");
  for (size_t size : {64u, 1400u, 16384u, 262144u}) {
    // Only the 262144-byte size takes 500 rounds, about 125 MiB of payload; 20000 rounds of 16384
    // bytes are about 312 MiB.
    const int rounds = size >= 65536 ? 500 : 20000;
    const double base = baseline(size, rounds);
    const double esp = esp_only(size, rounds);
    const double whole = whole_packets(size, rounds);
    // The last two columns are fractions of the baseline's rate at that size: 80000 packets/s
    // against 100000 prints 0.80.
    printf("%8zu %12.0f %12.0f %12.0f %8.2f %8.2f\n", size, base, esp, whole,
           esp / base, whole / base);
  }
  return 0;
}
