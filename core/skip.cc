/*
 * Writes and reads a packet header of fixed size: twelve bytes of parameters and counter, then
 * four byte fields at constant offsets. encode_skip writes it in one pass, in the order the
 * offsets describe. On the reading side decode_skip_fixed checks the parameters, and each further
 * decoder copies one field after testing that the packet reaches its end. Those field decoders do
 * not look at the parameters, so a caller that wants them checked has to call decode_skip_fixed
 * too. No state is kept between calls.
 */
#include "core/skip.h"

#include <string.h>

#include "core/check.h"
#include "core/cursor.h"
#include "core/util_err.h"

namespace {

constexpr unsigned char kVersion = 0x10;
constexpr unsigned char kIdKind = 8;
constexpr unsigned char kNextProtocol = 50;
constexpr unsigned char kKpAlgorithm = 2;         // three-key 3DES-CBC
constexpr unsigned char kPayloadAlgorithm = 250;  // AES-256-CBC
constexpr unsigned char kMacAlgorithm = 250;      // HMAC-SHA512
constexpr unsigned char kCompression = 0;

// Each offset is the one before plus that field's length, so a changed length moves all later
// fields. The assertion below ties the end, 116 + 64 = 180, to SKIP_HEADER_LENGTH.
constexpr size_t kCounterAt = 4;
constexpr size_t kKpAt = 12;
constexpr size_t kSnsidAt = kKpAt + SKIP_KP_LENGTH;    // 36
constexpr size_t kMd5At = kSnsidAt + SKIP_ID_LENGTH;   // 100
constexpr size_t kDnsidAt = kMd5At + SKIP_MD5_LENGTH;  // 116
static_assert(kDnsidAt + SKIP_ID_LENGTH == SKIP_HEADER_LENGTH);

// Copies the field [at, at + n) when the packet reaches its end.
int read_field(const unsigned char *packet, size_t len, unsigned char *out,
               size_t at, size_t n, int function, kavo::err::Site site = {}) {
  KAVO_REQUIRE("decode_skip", packet != nullptr && out != nullptr);
  KAVO_ENSURE(
      len >= at + n, -1,
      ERR_UTIL_error(function, UTIL_R_PACKET_TOO_SHORT, site.file, site.line));
  // Reached once the packet is known to hold at + n bytes: 36 for the kp field (12 + 24), the full
  // 180 for the last one. Longer packets are accepted and the rest is ignored.
  memcpy(out, packet + at, n);
  return 0;
}

}  // namespace

extern "C" {

int skip_overhead(void) { return SKIP_HEADER_LENGTH; }

int encode_skip(unsigned char *out, size_t *out_len, uint32_t counter,
                const unsigned char *kp, const unsigned char *snsid,
                const unsigned char *snsid_md5, const unsigned char *dnsid) {
  KAVO_REQUIRE("encode_skip",
               out && out_len && kp && snsid && snsid_md5 && dnsid);
  // The caller's buffer must have room for SKIP_HEADER_LENGTH bytes; out_len is an output and does
  // not pass in a capacity.
  kavo::Writer w(out, SKIP_HEADER_LENGTH);
  const bool written =
      w.put_u8(kVersion) && w.put_u8(kIdKind) && w.put_u8(kIdKind) &&
      w.put_u8(kNextProtocol) && w.put_u32(counter) && w.put_u8(kKpAlgorithm) &&
      w.put_u8(kPayloadAlgorithm) && w.put_u8(kMacAlgorithm) &&
      w.put_u8(kCompression) && w.put_bytes(kp, SKIP_KP_LENGTH) &&
      w.put_bytes(snsid, SKIP_ID_LENGTH) &&
      w.put_bytes(snsid_md5, SKIP_MD5_LENGTH) &&
      w.put_bytes(dnsid, SKIP_ID_LENGTH);
  // The fields must fill the header exactly: 12 + 24 + 64 + 16 + 64 = 180. A field left out or
  // added would show up here as bytes left over or a failed put.
  KAVO_REQUIRE("encode_skip", written && w.left() == 0);
  *out_len = SKIP_HEADER_LENGTH;
  return 0;
}

int decode_skip_fixed(const unsigned char *p, size_t len, uint32_t *counter) {
  KAVO_REQUIRE("decode_skip_fixed", p != nullptr && counter != nullptr);
  *counter = 0;
  // Twelve bytes are enough, the last one read being p[11], so the parameters can be checked
  // before the rest of the header is there.
  KAVO_ENSURE(len > 11, -1,
              UTILerr(UTIL_F_DECODE_SKIP_FIXED, UTIL_R_PACKET_TOO_SHORT));
  KAVO_ENSURE(
      p[0] == kVersion && p[1] == kIdKind && p[2] == kIdKind &&
          p[3] == kNextProtocol,
      -1, UTILerr(UTIL_F_DECODE_SKIP_FIXED, UTIL_R_UNSUPPORTED_SKIP_PARAMETER));
  // Read between the two checks: a packet with an unsupported algorithm still hands back its
  // counter along with -1, while a short packet or a wrong first four bytes leaves it at 0.
  kavo::Cursor(p + kCounterAt, sizeof *counter).u32(counter);
  KAVO_ENSURE(
      p[8] == kKpAlgorithm && p[9] == kPayloadAlgorithm &&
          p[10] == kMacAlgorithm && p[11] == kCompression,
      -1, UTILerr(UTIL_F_DECODE_SKIP_FIXED, UTIL_R_UNSUPPORTED_SKIP_PARAMETER));
  return 0;
}

int decode_skip_kp(const unsigned char *p, size_t len, unsigned char *out) {
  return read_field(p, len, out, kKpAt, SKIP_KP_LENGTH, UTIL_F_DECODE_SKIP_KP);
}

int decode_skip_snsid(const unsigned char *p, size_t len, unsigned char *out) {
  return read_field(p, len, out, kSnsidAt, SKIP_ID_LENGTH,
                    UTIL_F_DECODE_SKIP_SNSID);
}

int decode_skip_snsid_md5(const unsigned char *p, size_t len,
                          unsigned char *out) {
  return read_field(p, len, out, kMd5At, SKIP_MD5_LENGTH,
                    UTIL_F_DECODE_SKIP_SNSID_MD5);
}

int decode_skip_dnsid(const unsigned char *p, size_t len, unsigned char *out) {
  return read_field(p, len, out, kDnsidAt, SKIP_ID_LENGTH,
                    UTIL_F_DECODE_SKIP_DNSID);
}

}  // extern "C"
