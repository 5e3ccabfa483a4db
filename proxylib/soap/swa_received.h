// The SwA receiver: the other end of the SwA sender.  Given the body of the
// code-6 message, it reads the attachments (code 7) and the closing signed
// message (code 0) from the connection, rebuilds the multipart document in
// an anonymous temporary file and binds every attachment to the signature.
//
// The binding is one to one and in order: the signed message must list
// exactly one SHA-512 digest, or two SHA-1 digests, per attachment that
// arrived, in the order they arrived; each code-7 message holds exactly one
// part ending at its delimiter, and no bytes follow the SOAP part or an
// attachment inside its message.  Fewer, repeated, reordered or extra
// attachments fail.
//
// The rebuilt file starts with "MIME-Version: 1.0", the peer's checked
// Content-Type line and the empty line; nothing else of the peer's head or
// preamble is copied.  Failures are queued under PROXYLIB.
#ifndef KAVO_PROXYLIB_SOAP_SWA_RECEIVED_H
#define KAVO_PROXYLIB_SOAP_SWA_RECEIVED_H

#include <stddef.h>
#include <stdio.h>

#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/chi-proto.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SWAR_st SWAR;

// Longest chunk taken from the connection, and the step of the free-space
// checks while attachments are written.
#define SWAR_MAX_CHUNK ((size_t)3 * 1024 * 1024)

// Reads the body of a code-6 message whose code the caller has just read,
// refusing more than SWA_MAX_SOAP_MESSAGE_SIZE bytes ("chi message too
// big").  *data (OPENSSL_free, NUL after its length) and *length; 1 or 0.
int SWAR_readFirstMessage(CHI *chi, unsigned char **data, size_t *length);

// first_data/first_length: the code-6 body (at most
// SWA_MAX_SOAP_MESSAGE_SIZE bytes).  Reads the rest of the exchange from
// chi, which stays the caller's.  With user_seal nonzero the user-seal
// marker is put into the SOAP text written to the file.  Null on failure.
SWAR *SWAR_new(const unsigned char *first_data, size_t first_length, CHI *chi,
               int user_seal);
// SWAR_new in two steps, so that a caller may free the code-6 body as
// soon as its SOAP part is parsed: SWAR_begin reads the SOAP part (the
// body is not used after it returns; the SOAP message can be had from
// then on), SWAR_finish the rest of the exchange, 1 or 0.  A record whose
// finish failed is only freed; a record is finished once.
SWAR *SWAR_begin(const unsigned char *first_data, size_t first_length, CHI *chi,
                 int user_seal);
int SWAR_finish(SWAR *swar);
void SWAR_free(SWAR *swar);

// Owned by the record.  The file is positioned after its last byte.
FILE *SWAR_getFile(SWAR *swar);
SIGM *SWAR_getSignedMessage(SWAR *swar);
SoapMessage *SWAR_getSoapMessage(SWAR *swar);

#ifdef __cplusplus
}
#endif

#endif
