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

#include "servgate/intake.h"
#include "servgate/request_env.h"

#ifdef __cplusplus
extern "C" {
#endif

// Seconds an unauthenticated peer may take, from the start of its request
// thread, to send the producer name.
#define SG_PREAMBLE_TIMEOUT 10
// Seconds it then has, from servgate's answer, to complete the TLS
// handshake and send the code of its first message (the producer's
// consumer time-out when that is shorter): room for one resolver retry on
// each side, as each looks the other's certificate up in the directory.
// The consumer time-out runs only after.
#define SG_HANDSHAKE_TIMEOUT 30
// A streamed (code 6) request must bring at least SG_STREAM_MIN_RATE bytes
// a second over every window of the producer's consumer time-out (the
// longest single wait it is allowed) once SG_STREAM_RATE_GRACE seconds
// have passed; one that falls below ends with the fault
// "Server.Producer.CannotReceive".
#define SG_STREAM_MIN_RATE 1024
#define SG_STREAM_RATE_GRACE 10
// A streamed request that is refused or cut off gets its fault at once;
// then, its places given back, what it still sends is read and dropped
// (so that closing does not reset the connection under the fault) until
// it closes, falls below the rate floor, or SG_LINGER_SECONDS pass.
#define SG_LINGER_SECONDS 30

// Serves the connection with what env gives of the daemon; owns and
// closes the socket in every case.  unnamed: the places the connection
// holds until its peer is named (given back then; null: none).
void requestProcessor(const SG_REQUEST_ENV *env, int socket,
                      uint64_t arrival_ms, SG_UNNAMED *unnamed);

// Writes the answer byte through the filter pushed on the socket BIO for
// the write; 1, or 0 after logging.
int sendProducerMessage(BIO *socket_bio, BIO *dlbio, unsigned char answer);

#ifdef __cplusplus
}
#endif

#endif
