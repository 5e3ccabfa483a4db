// Part decoders: undo a MIME part's Content-Transfer-Encoding on the body
// bytes that MIME_readPart hands out.  Those bytes end with the CRLF that
// belongs to the following boundary line: the identity and
// quoted-printable decoders never hand out the last 2 bytes they hold, so
// that CRLF stays out of the content; Base64 skips line breaks anyway.
//
// Use: MID_new with the part's encoding; MID_addRawData for every chunk of
// the body; MID_finalize once the part has ended; MID_readData until it
// returns 0; MID_isEOD == 1 says the content ended cleanly (anything else
// is a damaged part); MID_free.  The decoders queue no errors: callers
// raise their own.  A null decoder or buffer stops the program.
#ifndef KAVO_PROXYLIB_SOAP_DMIME_DEC_H
#define KAVO_PROXYLIB_SOAP_DMIME_DEC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/xxxcode.h"
#include "proxylib/soap/dbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MID_KIND_IDENTITY 0
#define MID_KIND_QUOTED 1
#define MID_KIND_BASE64 2

typedef struct {
  int32_t kind;
  int32_t finalized;  // no more input will come
  DBUF data;          // input bytes not yet decoded
  UTIL_BASE64_DECODER base64;
  int32_t base64Failed;  // the Base64 text stopped being Base64
} MimeDecoder;

// A decoder for a Content-Transfer-Encoding value: "quoted-printable" and
// "base64" (any case) select theirs, anything else (none, 7bit, 8bit,
// binary, unknown names) the identity.  Null when memory runs out.
MimeDecoder *MID_new(const char *encoding);
void MID_free(MimeDecoder *decoder);

// Appends input; 1, or 0 once finalised or when it cannot be stored.
int MID_addRawData(MimeDecoder *decoder, const void *bytes, size_t length);
// Decodes into the buffer and returns the bytes written; 0 when nothing
// can be decoded now; negative when the Base64 text is broken.
ssize_t MID_readData(MimeDecoder *decoder, void *buffer, size_t size);
// Marks the end of input (idempotent).
void MID_finalize(MimeDecoder *decoder);
int MID_isFinalized(const MimeDecoder *decoder);
// 1 when everything was handed out: identity and quoted-printable hold
// exactly the 2 bytes of the boundary's CRLF; Base64 is finalised, fully
// read and well-formed.  0 otherwise; -1 for an unknown kind.
int MID_isEOD(const MimeDecoder *decoder);

// 1 for 0-9, A-F, a-f.
int d_isHexDigit(int c);

#ifdef __cplusplus
}
#endif

#endif
