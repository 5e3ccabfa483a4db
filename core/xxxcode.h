// Hexadecimal and Base64 codecs.  One Base64 encoder and one streaming
// decoder serve every module: OpenSSL's base64 BIO silently truncates long
// input without line breaks, so it is not used anywhere.
#ifndef KAVO_CORE_XXXCODE_H
#define KAVO_CORE_XXXCODE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Hexadecimal ----

// 2n uppercase hexadecimal characters and a NUL; null when memory runs out.
char *UTIL_hexEncode(const void *bytes, size_t n);

// Decodes the first min(n, strlen(text)) characters (either case).  An odd
// count or a non-digit gives null (nothing queued); otherwise the bytes
// with a NUL after them, their count in *len_out.
unsigned char *UTIL_hexDecode(const char *text, size_t n, size_t *len_out);

// The value 0 to 15 of one hexadecimal digit, -1 for anything else.
int hexDigitValue(int c);

// ---- Base64 (standard alphabet, "=" padding) ----

// Length of the encoding of n bytes without line breaks, NUL not counted.
#define UTIL_BASE64_ENCODED_LEN(n) ((((size_t)(n) + 2) / 3) * 4)

// Encodes n bytes into out (room for UTIL_BASE64_ENCODED_LEN(n) bytes, no
// NUL written) and returns the number of characters written.  A caller that
// encodes a stream in pieces feeds multiples of 3 bytes but the last.
size_t UTIL_base64EncodeBlock(char *out, const void *in, size_t n);

// The Base64 text of n bytes in one line.  Zero bytes fail (BASE64_ENCODE
// "cannot write to base64 bio"); out of memory: "cannot create base64 bio".
char *UTIL_base64Encode(const void *bytes, size_t n);

// The same with a line break ("\n", or "\r\n" with crlf) after every
// line_len characters (a multiple of 4) and after the last line.
char *UTIL_base64EncodeLines(const void *bytes, size_t n, size_t line_len,
                             int crlf);

// Streaming decoder.  Whitespace (the C library's isspace class) is skipped
// anywhere, so texts broken every 64 or 76 characters and unbroken texts
// decode alike.  The fields are private; the struct is public only so that
// a decoder can live on the stack or inside another object.
typedef struct {
  unsigned int bits;  // pending bits, right-aligned
  int nbits;          // how many (0 to 7 between characters)
  int group;          // characters of the current 4-character group
  int padding;        // "=" seen; only "=" and whitespace may follow
  int failed;         // a character that is not Base64 was seen
} UTIL_BASE64_DECODER;

void UTIL_base64DecodeInit(UTIL_BASE64_DECODER *d);

// Feeds n characters and writes the bytes they complete to out, which has
// room for n bytes (a piece never yields more bytes than characters); their
// count goes to *out_len.  Returns 1, or 0 once the text stops being Base64
// (a character outside the alphabet, data after padding, padding too early);
// the bytes before the fault are still written, everything after it is
// ignored, and every later call returns 0 with no bytes.
int UTIL_base64DecodeUpdate(UTIL_BASE64_DECODER *d, const char *in, size_t n,
                            unsigned char *out, size_t *out_len);

// Ends the text.  1 when everything fed was well-formed Base64: complete
// groups, or a last group of 2 or 3 characters with or without its padding;
// 0 after a fault or for a dangling single character.  Writes no bytes.
int UTIL_base64DecodeFinal(UTIL_BASE64_DECODER *d);

// Whitespace removed, the rest decoded: the bytes with a NUL after them and
// their count in *len_out.  n < 0 takes strlen(text).  Text that is not
// Base64 decodes to what comes before its first fault, possibly nothing,
// without an error.  Failures (BASE64_DECODE): "malloc failure".
unsigned char *UTIL_base64Decode(const char *text, ssize_t n, size_t *len_out);

// Like UTIL_base64Decode but null unless the whole text is well-formed
// Base64 by the rule of UTIL_base64DecodeFinal (nothing queued for that).
unsigned char *UTIL_base64DecodeStrict(const char *text, ssize_t n,
                                       size_t *len_out);

#ifdef __cplusplus
}
#endif

#endif
