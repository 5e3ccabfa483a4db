// Tells whether bytes are one DER object in the strict sense that the
// system's records are written in: definite and minimal lengths, minimal
// tags, constructed SEQUENCE and SET, primitive forms for the other
// universal types, BOOLEAN TRUE as 0xFF and BIT STRINGs with their unused
// bits counted and zero.  OpenSSL's decoders also take BER forms and write
// them back as DER, so a fuzz target can demand that decoding and
// re-encoding give the same bytes only for input that passes this check.
// A BOOLEAN FALSE counts as not canonical: in an extension it is the
// default and DER leaves it out.
#ifndef KAVO_TESTS_FUZZ_DER_CANONICAL_H
#define KAVO_TESTS_FUZZ_DER_CANONICAL_H

#include <stddef.h>
#include <stdint.h>

#include <span>

namespace kavo::fuzz {

class DerCheck {
 public:
  // true when in is exactly one canonical object.
  static bool is_canonical(std::span<const uint8_t> in) {
    DerCheck check;
    return check.object(in, 0) && in.empty();
  }

 private:
  static constexpr int kMaxDepth = 64;

  static bool take(std::span<const uint8_t> &in, uint8_t &byte) {
    if (in.empty()) return false;
    byte = in.front();
    in = in.subspan(1);
    return true;
  }

  // The tag number in *number; false for non-minimal forms.
  static bool tag(std::span<const uint8_t> &in, uint8_t first,
                  uint64_t &number) {
    number = first & 0x1f;
    if (number != 0x1f) return true;
    uint8_t b = 0;
    if (!take(in, b) || b == 0x80) return false;
    number = 0;
    for (;;) {
      if (number > (UINT64_MAX >> 7)) return false;
      number = (number << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
      if (!take(in, b)) return false;
    }
    return number >= 0x1f;
  }

  static bool length(std::span<const uint8_t> &in, size_t &len) {
    uint8_t b = 0;
    if (!take(in, b)) return false;
    if (b < 0x80) {
      len = b;
      return true;
    }
    size_t count = b & 0x7f;
    if (count == 0 || count > sizeof(size_t)) return false;  // indefinite
    len = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!take(in, b) || (i == 0 && b == 0)) return false;
      len = (len << 8) | b;
    }
    return len >= 0x80;
  }

  // The count of unused bits first, at most 7, none in an empty string,
  // and those bits zero.
  static bool bit_string(std::span<const uint8_t> contents) {
    if (contents.empty() || contents[0] > 7) return false;
    if (contents.size() == 1) return contents[0] == 0;
    return (contents.back() & ((1u << contents[0]) - 1)) == 0;
  }

  bool object(std::span<const uint8_t> &in, int depth) {
    if (depth > kMaxDepth) return false;
    uint8_t first = 0;
    uint64_t number = 0;
    size_t len = 0;
    if (!take(in, first) || !tag(in, first, number) || !length(in, len) ||
        len > in.size())
      return false;
    std::span<const uint8_t> contents = in.first(len);
    in = in.subspan(len);
    bool universal = (first & 0xc0) == 0;
    bool constructed = first & 0x20;
    if (universal && number == 0) return false;  // end-of-contents
    // SEQUENCE and SET are constructed, everything else universal is not.
    if (universal && constructed != (number == 16 || number == 17))
      return false;
    if (universal && number == 1 && (len != 1 || contents[0] != 0xff))
      return false;
    if (universal && number == 3 && !bit_string(contents)) return false;
    if (!constructed) return true;
    while (!contents.empty())
      if (!object(contents, depth + 1)) return false;
    return true;
  }
};

}  // namespace kavo::fuzz

#endif
