/*
 * Turns bytes into hexadecimal or Base64 text and back, returning buffers from OPENSSL_malloc that
 * the caller frees. The whole-buffer Base64 encoders check sizes, allocate once and let
 * UTIL_base64EncodeBlock write the characters. Decoding is a state machine held in
 * UTIL_BASE64_DECODER: Init clears it, Update may run many times as pieces arrive, and Final
 * judges how the text ended. The one-call decoders share decode_all, which drives the same machine
 * and asks Final only in strict mode.
 */
#include "core/xxxcode.h"

#include <ctype.h>
#include <openssl/crypto.h>
#include <string.h>

#include <string_view>

#include "core/check.h"
#include "core/util_err.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse alphabet: the sextet of a character, kNotBase64 otherwise.
constexpr signed char kNotBase64 = -1;
// Built at compile time by inverting kBase64Alphabet, so the two cannot drift apart: 'A' maps to
// 0, '/' to 63. With 256 entries, any unsigned char is a valid index.
constexpr auto kBase64Values = [] {
  struct Table {
    signed char v[256];
  } t{};
  for (auto &v : t.v) v = kNotBase64;
  for (int i = 0; i < 64; ++i)
    t.v[static_cast<unsigned char>(kBase64Alphabet[i])] =
        static_cast<signed char>(i);
  return t;
}();

// Takes unsigned char because isspace is undefined for negative values other than EOF, which a
// plain char can hold.
bool is_base64_space(unsigned char c) { return isspace(c) != 0; }

// Allocates n + 1 bytes with the last one NUL, for outputs handed to C
// callers as NUL-terminated buffers.
unsigned char *alloc_with_nul(size_t n) {
  // For n == 0 this still allocates one byte, so an empty result differs from the null that means
  // failure.
  auto *p = static_cast<unsigned char *>(OPENSSL_malloc(n + 1));
  if (p) p[n] = 0;
  return p;
}

size_t text_length(const char *text, ssize_t n) {
  return n < 0 ? strlen(text) : static_cast<size_t>(n);
}

}  // namespace

extern "C" {

// ---- Hexadecimal ----

char *UTIL_hexEncode(const void *bytes, size_t n) {
  const auto *in = static_cast<const unsigned char *>(bytes);
  auto *out = reinterpret_cast<char *>(alloc_with_nul(2 * n));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[in[i] >> 4];
    out[2 * i + 1] = kHexDigits[in[i] & 0x0f];
  }
  return out;
}

int hexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned char *UTIL_hexDecode(const char *text, size_t n, size_t *len_out) {
  KAVO_REQUIRE("UTIL_hexDecode", text != nullptr);
  // strnlen stops at a NUL or at n, so text needs no terminator when n is its real length.
  std::string_view digits(text, strnlen(text, n));
  if (digits.size() % 2 != 0) return nullptr;
  unsigned char *out = alloc_with_nul(digits.size() / 2);
  if (!out) return nullptr;
  for (size_t i = 0; i < digits.size() / 2; ++i) {
    int hi = hexDigitValue(static_cast<unsigned char>(digits[2 * i]));
    int lo = hexDigitValue(static_cast<unsigned char>(digits[2 * i + 1]));
    if (hi < 0 || lo < 0) {
      OPENSSL_free(out);
      return nullptr;
    }
    // For "4f", hi is 4 and lo is 15, which gives 64 + 15 = 79.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // Reached only on success; a failed call leaves *len_out as it was.
  if (len_out) *len_out = digits.size() / 2;
  return out;
}

// ---- Base64 encoding ----

size_t UTIL_base64EncodeBlock(char *out, const void *in, size_t n) {
  const auto *p = static_cast<const unsigned char *>(in);
  char *o = out;
  for (; n >= 3; n -= 3, p += 3) {
    // Three bytes form 24 bits, cut into four sextets from the top: "ABC" is 0x414243, or 16, 20,
    // 9, 3, which is "QUJD".
    unsigned int v = unsigned{p[0]} << 16 | unsigned{p[1]} << 8 | p[2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  // One or two bytes remain and are filled up with zero bits: "A" gives "QQ==", "AB" gives "QUI=".
  // Padding in the middle of a stream would end it for the decoder, hence the multiples of 3 in
  // earlier pieces.
  if (n > 0) {
    unsigned int v = unsigned{p[0]} << 16 | (n == 2 ? unsigned{p[1]} << 8 : 0);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = n == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return static_cast<size_t>(o - out);
}

char *UTIL_base64Encode(const void *bytes, size_t n) {
  KAVO_REQUIRE("UTIL_base64Encode", bytes != nullptr || n == 0);
  if (n == 0)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_BASE64_ENCODE,
                                      UTIL_R_CANNOT_WRITE_TO_BASE64_BIO));
  // Keeps the length and its NUL within size_t: with k = (SIZE_MAX - 1) / 4, n + 2 is at most 3k,
  // so the text has at most 4k characters.
  if (n > (SIZE_MAX - 1) / 4 * 3 - 2)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_BASE64_ENCODE,
                                      UTIL_R_CANNOT_CREATE_BASE64_BIO));
  size_t len = UTIL_BASE64_ENCODED_LEN(n);
  auto *out = reinterpret_cast<char *>(alloc_with_nul(len));
  if (!out)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_BASE64_ENCODE,
                                      UTIL_R_CANNOT_CREATE_BASE64_BIO));
  UTIL_base64EncodeBlock(out, bytes, n);
  return out;
}

char *UTIL_base64EncodeLines(const void *bytes, size_t n, size_t line_len,
                             int crlf) {
  // A multiple of 4 makes each full line hold whole groups, so "=" can appear only in the last
  // line.
  KAVO_REQUIRE("UTIL_base64EncodeLines", line_len >= 4 && line_len % 4 == 0);
  if (n == 0)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_BASE64_ENCODE,
                                      UTIL_R_CANNOT_WRITE_TO_BASE64_BIO));
  const size_t eol = crlf ? 2 : 1;
  const size_t chunk = line_len / 4 * 3;  // bytes per full line
  // Rounds up: 76 characters take 57 bytes, so 58 bytes need two lines.
  const size_t lines = (n + chunk - 1) / chunk;
  // Holds the text to about half of SIZE_MAX; line ends add at most 2 bytes per 4 characters, so
  // the sum still fits.
  if (n > (SIZE_MAX / 2) / 4 * 3)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_BASE64_ENCODE,
                                      UTIL_R_CANNOT_CREATE_BASE64_BIO));
  auto *out = reinterpret_cast<char *>(
      alloc_with_nul(UTIL_BASE64_ENCODED_LEN(n) + lines * eol));
  if (!out)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_BASE64_ENCODE,
                                      UTIL_R_CANNOT_CREATE_BASE64_BIO));
  const auto *in = static_cast<const unsigned char *>(bytes);
  char *o = out;
  for (size_t done = 0; done < n; done += chunk) {
    size_t take = n - done < chunk ? n - done : chunk;
    o += UTIL_base64EncodeBlock(o, in + done, take);
    if (crlf) *o++ = '\r';
    *o++ = '\n';
  }
  *o = 0;
  return out;
}

// ---- Base64 decoding ----

void UTIL_base64DecodeInit(UTIL_BASE64_DECODER *d) {
  KAVO_REQUIRE("UTIL_base64DecodeInit", d != nullptr);
  *d = UTIL_BASE64_DECODER{};
}

// Bytes come out as soon as 8 bits are pending, so a piece of n characters
// never yields more than n bytes and nothing needs holding back between
// pieces but fewer than 8 bits.
int UTIL_base64DecodeUpdate(UTIL_BASE64_DECODER *d, const char *in, size_t n,
                            unsigned char *out, size_t *out_len) {
  KAVO_REQUIRE("UTIL_base64DecodeUpdate",
               d != nullptr && (in != nullptr || n == 0));
  unsigned char *o = out;
  // Testing failed here makes a call after a fault write nothing and report a count of 0.
  for (size_t i = 0; i < n && !d->failed; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (is_base64_space(c)) continue;
    if (c == '=') {
      // Padding may only fill positions 3 and 4 of a group.
      if (d->group < 2)
        d->failed = 1;
      else {
        d->padding = 1;
        // Padding counts as a character of the group, so "QQ==" ends at group 0 and a third "="
        // fails the test above.
        d->group = (d->group + 1) % 4;
      }
      continue;
    }
    const signed char v = kBase64Values.v[c];
    if (v == kNotBase64 || d->padding) {
      d->failed = 1;
      break;
    }
    // The mask drops bits already written out and keeps more than the 12 that can be needed: 6
    // pending and 6 new. In "QUJD", "QU" leaves 1044 with 12 bits, and 1044 >> 4 is 65, 'A'; 4
    // bits wait for the next character.
    d->bits = (d->bits << 6 | static_cast<unsigned>(v)) & 0x3fff;
    d->nbits += 6;
    d->group = (d->group + 1) % 4;
    if (d->nbits >= 8) {
      d->nbits -= 8;
      *o++ = static_cast<unsigned char>(d->bits >> d->nbits);
    }
    if (d->group == 0) d->nbits = 0;  // a full group leaves no spare bits
  }
  // Set after a fault too, since the lenient decoder returns the bytes decoded before it.
  if (out_len) *out_len = static_cast<size_t>(o - out);
  return d->failed ? 0 : 1;
}

int UTIL_base64DecodeFinal(UTIL_BASE64_DECODER *d) {
  KAVO_REQUIRE("UTIL_base64DecodeFinal", d != nullptr);
  if (d->failed) return 0;
  // A group of one character holds only 6 bits: not even one byte.
  if (d->group == 1) return 0;
  if (d->padding && d->group != 0) return 0;  // "QQ=" lacks its last "="
  return 1;
}

}  // extern "C"

namespace {

// The common body of both one-call decoders; a null result with strict set means either bad text
// or no memory, and only the latter queues an error.
unsigned char *decode_all(const char *text, ssize_t n, size_t *len_out,
                          bool strict) {
  KAVO_REQUIRE("UTIL_base64Decode", text != nullptr);
  const size_t len = text_length(text, n);
  // One byte per character is more than enough, as four characters give at most three bytes.
  unsigned char *out = alloc_with_nul(len);
  if (!out)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_BASE64_DECODE, UTIL_R_MALLOC_FAILURE));
  UTIL_BASE64_DECODER d;
  UTIL_base64DecodeInit(&d);
  size_t got = 0;
  // The result can be ignored because a fault stays in d.failed, where Final finds it.
  UTIL_base64DecodeUpdate(&d, text, len, out, &got);
  if (strict && !UTIL_base64DecodeFinal(&d)) {
    OPENSSL_free(out);
    return nullptr;
  }
  // The NUL from alloc_with_nul sits at out[len], but the data usually ends earlier: "QUJD" has
  // len 4 and got 3.
  out[got] = 0;
  if (len_out) *len_out = got;
  return out;
}

}  // namespace

extern "C" {

unsigned char *UTIL_base64Decode(const char *text, ssize_t n, size_t *len_out) {
  return decode_all(text, n, len_out, false);
}

unsigned char *UTIL_base64DecodeStrict(const char *text, ssize_t n,
                                       size_t *len_out) {
  return decode_all(text, n, len_out, true);
}

}  // extern "C"
