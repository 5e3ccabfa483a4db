// One request thread's work on one accepted connection: the producer-name
// preamble in clear, TLS and CHI with the named producer's certificate,
// the first message and its dispatch (query, streamed query, schema or
// document download, ACL synchronisation), verification, the answer and
// the report to the monitoring station.
//
// Preamble: the client sends the producer's name padded with NUL bytes to
// 100 bytes; servgate answers one byte: 0 accepted (TLS follows), 1 no such
// producer, 2 the producer's configuration is faulty.
#ifndef KAVO_SERVGATE_REQUEST_PROCESSOR_H
#define KAVO_SERVGATE_REQUEST_PROCESSOR_H

#include <openssl/bio.h>
#include <stdint.h>

#include "servgate/request_env.h"

#ifdef __cplusplus
extern "C" {
#endif

// Seconds an unauthenticated peer may take, from the start of its request
// thread, to send the producer name, complete the TLS handshake and send
// the code of its first message; the consumer time-out runs only after.
#define SG_PREAMBLE_TIMEOUT 10

#define SG_PREAMBLE_LENGTH 100
#define SG_PREAMBLE_OK 0
#define SG_PREAMBLE_UNKNOWN 1
#define SG_PREAMBLE_IGNORED 2

// Serves the connection with what env gives of the daemon; owns and
// closes the socket in every case.
void requestProcessor(const SG_REQUEST_ENV *env, int socket,
                      uint64_t arrival_ms);

// Writes the answer byte through the filter pushed on the socket BIO for
// the write; 1, or 0 after logging.
int sendProducerMessage(BIO *socket_bio, BIO *dlbio, unsigned char answer);

#ifdef __cplusplus
}
#endif

#endif
