// The client of the local mangler service, which transforms a producer's
// answer before it leaves the security server when the answer carries the
// "encode" header.  One exchange per connection on the Unix stream socket
// MNGLR_SOCKET_PATH under the top directory, all integers in host byte
// order:
//   request: key id length (2 bytes), key id, legacy flag (2 bytes), text
//            length (4 bytes), text;
//   answer:  code (2 bytes: 0 success, 1 refused), length (4 bytes, not 0),
//            text (the new XML, or the refusal's message).
// Failures are queued under PROXYLIB (proxylib/proxylib_err.h) as MANGLE_XML.
#ifndef KAVO_PROXYLIB_SECURITY_RESP_MANGLER_H
#define KAVO_PROXYLIB_SECURITY_RESP_MANGLER_H

#include <stddef.h>

#include "proxylib/soap/soap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MNGLR_SOCKET_PATH "/var/run/kavo.mangler.socket"
// Size of the buffer the socket path is built in.
#define MNGLR_PATH_BUFFER_SIZE 4097
// Longest answer text taken from the mangler.
#define MNGLR_MAX_RESPONSE_LEN ((size_t)256 << 20)

// Answer codes.
#define MNGLR_CODE_OK 0
#define MNGLR_CODE_REFUSED 1

// The key id "<producer>_<database id>" (OPENSSL_free), or null when it
// cannot be made or the database id is refused.  A database id must be one
// path component without "_": the key id then splits at its last "_" into
// exactly one producer and one database, so no encode value can name
// another producer's key.
char *MNGLR_keyId(const char *producer, const char *database_id);

// Sends the message's XML text with the key id of its receiver and encode
// value to the mangler and puts the answer in its place.  1, or 0; after a
// failure past the sending of the text, the message has no XML text.
int MNGLR_mangleXml(SoapMessage *message, int timeout);
// The same with the key id of producer in place of the message's receiver.
// An answer's receiver is written by the adapter: callers that know whose
// answer it is name the producer themselves.
int MNGLR_mangleXmlFor(SoapMessage *message, const char *producer, int timeout);

#ifdef __cplusplus
}
#endif

#endif
