/*
 * Turns the encoded body of one MIME part back into content, piece by piece, in one of three ways
 * fixed when the decoder is made. Adding input only appends to d->data; decoding happens in the
 * read calls, which take bytes from the front of that buffer, so chunk sizes and read sizes need
 * not match. Finalising refuses further input and settles what an incomplete tail means:
 * quoted-printable then gives out a waiting "=", and Base64 can report a clean end. The exported
 * functions check the decoder and switch on kind; the helpers in the unnamed namespace rely on
 * that.
 */
#include "proxylib/soap/dmime_dec.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/check.h"

namespace {

// Bytes that identity and quoted-printable keep back: the CRLF in front of
// the boundary line that ends the part.
constexpr uint64_t kDelimiterCrlf = 2;

uint64_t held(const MimeDecoder *d) { return DBUF_dataAvailable(&d->data); }

// Points into the buffer itself, so use the result before the next append or compaction and fetch
// it again afterwards.
const unsigned char *unread(const MimeDecoder *d) {
  return d->data.data + d->data.position;
}

void consume(MimeDecoder *d, uint64_t n) {
  DBUF_seekPos(&d->data, d->data.position + n);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ---- identity ----

void MID_initUnmanaged(MimeDecoder *d) { DBUF_init(&d->data); }
void MID_clearUnmanaged(MimeDecoder *d) { DBUF_clear(&d->data); }

int MID_addDataUnmanaged(MimeDecoder *d, const void *bytes, size_t n) {
  return DBUF_appendData(&d->data, bytes, n);
}

ssize_t MID_readUnmanaged(MimeDecoder *d, unsigned char *out, size_t size) {
  // Testing first keeps the unsigned subtraction below from wrapping when fewer than 2 bytes are
  // held. With 10 bytes held and room for 5, ready is 8 and successive calls return 5, 3 and 0,
  // leaving 2 bytes behind.
  if (held(d) <= kDelimiterCrlf) return 0;
  uint64_t ready = held(d) - kDelimiterCrlf;
  size_t n = DBUF_readData(&d->data, out, ready < size ? ready : size);
  DBUF_compact(&d->data);
  return static_cast<ssize_t>(n);
}

// ---- quoted-printable ----

void MID_initQuoted(MimeDecoder *d) { DBUF_init(&d->data); }
void MID_clearQuoted(MimeDecoder *d) { DBUF_clear(&d->data); }

int MID_addDataQuoted(MimeDecoder *d, const void *bytes, size_t n) {
  return DBUF_appendData(&d->data, bytes, n);
}

// Decodes "=XX" escapes and drops soft line breaks ("=" CRLF).  Other rules
// (trailing blanks, line lengths) are not enforced.  An "=" with too little
// after it waits for more input; at the end of input it stands for itself,
// as does an "=" followed by anything but two hexadecimal digits.
ssize_t MID_readQuoted(MimeDecoder *d, unsigned char *out, size_t size) {
  size_t written = 0;
  uint64_t start = d->data.position;
  while (written < size && held(d) > kDelimiterCrlf) {
    unsigned char c = unread(d)[0];
    consume(d, 1);
    if (c != '=') {
      out[written++] = c;
      continue;
    }
    // The "=" is already consumed, so a decision needs two more bytes besides the two kept back.
    // For "=41" CRLF, 4 bytes are held here and the result is the single byte 0x41.
    if (held(d) > 3) {
      const unsigned char *next = unread(d);
      if (next[0] == '\r' && next[1] == '\n') {
        consume(d, 2);
        continue;
      }
      int hi = hex_value(next[0]), lo = hex_value(next[1]);
      if (hi >= 0 && lo >= 0) {
        out[written++] = static_cast<unsigned char>(hi << 4 | lo);
        consume(d, 2);
        continue;
      }
      // The two bytes after the "=" stay unread and pass through the loop as usual, so "=ZZ" comes
      // out unchanged.
      out[written++] = '=';
      continue;
    }
    if (!d->finalized) {
      // Puts the "=" back so that the next call meets it again, with more input behind it or the
      // decoder finalised.
      DBUF_seekPos(&d->data, d->data.position - 1);
      break;
    }
    out[written++] = '=';
  }
  // When the only step was a "=" taken and put back, the position is unchanged and there is
  // nothing to compact.
  if (d->data.position != start) DBUF_compact(&d->data);
  return static_cast<ssize_t>(written);
}

// ---- base64 ----

void MID_initBase64(MimeDecoder *d) {
  DBUF_init(&d->data);
  UTIL_base64DecodeInit(&d->base64);
  d->base64Failed = 0;
}

void MID_clearBase64(MimeDecoder *d) { DBUF_clear(&d->data); }

int MID_addDataBase64(MimeDecoder *d, const void *bytes, size_t n) {
  return DBUF_appendData(&d->data, bytes, n);
}

// Feeds the held text to the shared streaming decoder, never more
// characters than there is room left (a piece yields at most as many
// bytes as characters), until the buffer or the text is exhausted.
ssize_t MID_readBase64(MimeDecoder *d, unsigned char *out, size_t size) {
  // Failure is sticky: once set, further input cannot bring the decoder back.
  if (d->base64Failed) return -1;
  size_t written = 0;
  while (written < size && held(d) > 0) {
    size_t room = size - written;
    size_t n = held(d) < room ? static_cast<size_t>(held(d)) : room;
    size_t produced = 0;
    int ok = UTIL_base64DecodeUpdate(&d->base64,
                                     reinterpret_cast<const char *>(unread(d)),
                                     n, out + written, &produced);
    written += produced;
    consume(d, n);
    if (!ok) {
      d->base64Failed = 1;
      break;
    }
  }
  DBUF_compact(&d->data);
  // Bytes decoded before the break are still returned by this call; the next call reports the
  // error.
  if (d->base64Failed && written == 0) return -1;
  return static_cast<ssize_t>(written);
}

int base64_eod(const MimeDecoder *d) {
  if (!d->finalized || held(d) > 0 || d->base64Failed) return 0;
  // The final check runs on a copy, so asking for the end leaves the decoder's own state untouched
  // and can be repeated.
  UTIL_BASE64_DECODER end = d->base64;
  return UTIL_base64DecodeFinal(&end) ? 1 : 0;
}

}  // namespace

extern "C" {

int d_isHexDigit(int c) { return c >= 0 && c <= 0xFF && hex_value(c) >= 0; }

MimeDecoder *MID_new(const char *encoding) {
  // Zeroed memory starts finalized at 0, so the decoder accepts input at once.
  auto *d = static_cast<MimeDecoder *>(OPENSSL_zalloc(sizeof(MimeDecoder)));
  if (d == nullptr) return nullptr;
  d->kind = MID_KIND_IDENTITY;
  if (encoding != nullptr &&
      OPENSSL_strcasecmp(encoding, "quoted-printable") == 0)
    d->kind = MID_KIND_QUOTED;
  else if (encoding != nullptr && OPENSSL_strcasecmp(encoding, "base64") == 0)
    d->kind = MID_KIND_BASE64;
  switch (d->kind) {
    case MID_KIND_QUOTED:
      MID_initQuoted(d);
      break;
    case MID_KIND_BASE64:
      MID_initBase64(d);
      break;
    default:
      MID_initUnmanaged(d);
  }
  return d;
}

void MID_free(MimeDecoder *d) {
  if (d == nullptr) return;
  switch (d->kind) {
    case MID_KIND_QUOTED:
      MID_clearQuoted(d);
      break;
    case MID_KIND_BASE64:
      MID_clearBase64(d);
      break;
    default:
      MID_clearUnmanaged(d);
  }
  OPENSSL_free(d);
}

int MID_addRawData(MimeDecoder *d, const void *bytes, size_t length) {
  KAVO_REQUIRE("MID_addRawData", d != nullptr);
  // Tested before the length, so even an empty addition returns 0 after MID_finalize.
  if (d->finalized) return 0;
  // An empty chunk succeeds before bytes is looked at, so it may come with a null pointer.
  if (length == 0) return 1;
  KAVO_REQUIRE("MID_addRawData", bytes != nullptr);
  switch (d->kind) {
    case MID_KIND_IDENTITY:
      return MID_addDataUnmanaged(d, bytes, length);
    case MID_KIND_QUOTED:
      return MID_addDataQuoted(d, bytes, length);
    case MID_KIND_BASE64:
      return MID_addDataBase64(d, bytes, length);
  }
  kavo::programming_error("MID_addRawData", "unknown decoder kind");
}

ssize_t MID_readData(MimeDecoder *d, void *buffer, size_t size) {
  KAVO_REQUIRE("MID_readData", d != nullptr && buffer != nullptr);
  auto *out = static_cast<unsigned char *>(buffer);
  switch (d->kind) {
    case MID_KIND_IDENTITY:
      return MID_readUnmanaged(d, out, size);
    case MID_KIND_QUOTED:
      return MID_readQuoted(d, out, size);
    case MID_KIND_BASE64:
      return MID_readBase64(d, out, size);
  }
  kavo::programming_error("MID_readData", "unknown decoder kind");
}

void MID_finalize(MimeDecoder *d) {
  KAVO_REQUIRE("MID_finalize", d != nullptr);
  d->finalized = 1;
}

int MID_isFinalized(const MimeDecoder *d) {
  KAVO_REQUIRE("MID_isFinalized", d != nullptr);
  return d->finalized;
}

int MID_isEOD(const MimeDecoder *d) {
  KAVO_REQUIRE("MID_isEOD", d != nullptr);
  switch (d->kind) {
    case MID_KIND_IDENTITY:
    case MID_KIND_QUOTED:
      // For these two kinds finalized is not consulted, so the answer is conclusive only after
      // MID_finalize.
      return held(d) == kDelimiterCrlf ? 1 : 0;
    case MID_KIND_BASE64:
      return base64_eod(d);
  }
  return -1;
}

}  // extern "C"
