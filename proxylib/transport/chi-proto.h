// CHI: the framed message protocol between two security servers, over any
// BIO chain (in production the deadline filter over TLS over the socket).
//
// Wire format, every integer an unsigned 32-bit big-endian word: the client
// offers version 3 once, the server answers the lower of the offer and 3;
// then each message is a code word, data chunks (length word 1..65535 and
// the bytes) and one zero-length chunk.  A connection carries one exchange:
// the client's turn, then the server's answer.
//
// Byte-moving calls return the bytes moved on the wire (headers included),
// or -1 with the failure on the error queue.  Nearly every failure marks the
// connection broken: every later call then fails with "chi is done" and the
// connection can only be freed.
#ifndef KAVO_PROXYLIB_TRANSPORT_CHI_PROTO_H
#define KAVO_PROXYLIB_TRANSPORT_CHI_PROTO_H

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CHI_st CHI;

// Message codes; the first version allowing each is in the comment.
#define CHI_CODE_SIGNED_MESSAGE 0   // 0: the query or the answer (DER)
#define CHI_CODE_END_OR_ERROR 1     // 0: client end-of-turn, server error
#define CHI_CODE_ERROR_STRINGS 2    // 0
#define CHI_CODE_FAULT_XML 3        // 0
#define CHI_CODE_FILE_REQUEST 4     // 0
#define CHI_CODE_FILE_ANSWER 5      // 0
#define CHI_CODE_HUGE_SOAP 6        // 1: streamed, leaves the turn open
#define CHI_CODE_ATTACHMENT 7       // 1: streamed, leaves the turn open
#define CHI_CODE_ACL_SYNC 8         // 2
#define CHI_CODE_ACL_SYNC_ANSWER 9  // 2
#define CHI_CODE_HTTP_HEADERS 10    // 3

// The newest version this side speaks.
#define CHI_PROTOCOL_VERSION 3
// Writers cut bodies into chunks of at most this many bytes.
#define CHI_WRITE_CHUNK_MAX 40000
// Readers refuse longer chunks.
#define CHI_READ_CHUNK_MAX 65535
// Default cap on a message read whole (any code but 7).
#define CHI_DEFAULT_MAX_MESSAGE_SIZE ((size_t)64 * 1024 * 1024)

// The producer-name preamble opens every connection, in clear before TLS
// and CHI: the client names the producer in a field of this many bytes
// (NUL-padded; a longer name is cut and carries no NUL), and the server
// answers one byte.
#define CHI_PREAMBLE_NAME_LEN 100
#define CHI_PREAMBLE_OK 0
#define CHI_PREAMBLE_UNKNOWN 1
#define CHI_PREAMBLE_IGNORED 2
#define CHI_PREAMBLE_FAILED 255

// A new connection state owning bio (the top of the chain), or null.
CHI *CHI_init(BIO *bio);
// Frees the record and the whole chain; null is ignored.
void CHI_free(CHI *chi);

// The BIO chain, still owned by the connection.
BIO *CHI_peekBio(CHI *chi);

// Sets the cap on a message read whole (CHI_readChunk, CHI_readBody,
// CHI_read on any code but 7, which is only streamed).  Passing it fails with
// "chi max message size exceeded" and breaks the connection.  Returns 1.
int CHI_setMaxMessageSize(CHI *chi, size_t max);

// The negotiated version (0..3); negotiates as client if not yet done.
// -1 on failure.
int CHI_getProtocolVersion(CHI *chi);

// Starts a message.
long CHI_writeCode(CHI *chi, unsigned int code);
// Writes body data, cut into chunks; a length of 0 writes nothing.
long CHI_writeChunk(CHI *chi, const void *data, long length);
// Ends the message with the zero-length chunk.
long CHI_writeFinish(CHI *chi);
// A whole message: code, body, end.
long CHI_write(CHI *chi, unsigned int code, const void *data, long length);

// Reads the next message code.  On the client the first call ends the
// client's turn (closing an open message, or sending an empty code 1).
long CHI_readCode(CHI *chi, unsigned int *code);
// Buffers handed out by the read calls are OPENSSL_malloc'd, freed by the
// caller, and carry a NUL after their length (not counted) so that text
// bodies can be used as strings.  On failure they are freed and the outputs
// set to null and 0.
//
// Reads one chunk and appends it to *buffer (may be null with *length 0).
// Returns 4 at the end of the message, length + 4 otherwise.
long CHI_readChunk(CHI *chi, unsigned char **buffer, size_t *length);
// Reads the next chunk into a new buffer (streaming readers; no cap beyond
// the chunk limit).  Returns 4 with a null buffer at the end of the message.
long CHI_readOneChunk(CHI *chi, unsigned char **buffer, size_t *length);
// Reads the rest of the message's chunks into one new buffer, grown
// geometrically; an empty body gives an empty string, never null.
long CHI_readBody(CHI *chi, unsigned char **buffer, size_t *length);
// Reads a whole message.  Code 7 is refused: attachments are streamed.
long CHI_read(CHI *chi, unsigned int *code, unsigned char **buffer,
              size_t *length);

// The server gives up the rest of the client's turn: it answers at once,
// without reading the turn to its end, even after a read of it failed (a
// refusal in the middle of a streamed request, or a stream it cut off).
// Only a last answer may follow; the peer may still be writing, so the
// caller lets the connection go gently.  1, or 0 when chi is not a
// server's connection or has a message of its own half written.
int CHI_endPeerTurn(CHI *chi);

// The client gives up the rest of its turn: the server answered before its
// end (or stopped reading, so that a write of the turn failed).  Nothing
// more is written, not even the end of the turn; the answer can be read,
// also after a failed write.  1, or 0 when chi is not a client's
// connection or has begun reading.
int CHI_yieldTurn(CHI *chi);

// 1 if something can be read right now (read ahead by the connection,
// buffered in the chain or on the socket), 0 if not, -1 on failure (broken).
int CHI_canRead(CHI *chi);

// The peer's TLS certificate, a new reference; null if none or if it did
// not pass the handshake's certificate check.
X509 *CHI_getPeerCert(CHI *chi);
// The handshake's verdict on the peer's certificate: X509_V_OK or a verify
// error (UTIL_VERIFY_DIRECTORY_FAILED among them); -1 without a TLS link.
// Queues nothing: it is asked after a failure, to word the fault.
long CHI_getVerifyResult(CHI *chi);
// The chain's TLS session, owned by the connection; null if none.
SSL_SESSION *CHI_peekSSLSession(CHI *chi);
// 1 when the handshake resumed the session the client offered, 0 when it
// made a new one or there is no TLS link.  Queues nothing.
int CHI_sessionResumed(CHI *chi);
// The IPv4 address of the chain's connect BIO (client side); 1 or 0.
int CHI_getPeerIP(CHI *chi, unsigned char address[4]);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using ChiPtr = Ptr<CHI, CHI_free>;
}  // namespace kavo
#endif

#endif
