// The consumer side's link to one producer for one query (askgate, the file
// fetcher, the ACL pusher): who asks whom with which key and certificate,
// the time limit, the secure-log seal certificates and the TLS context that
// talks to the producer's security server.  It connects to every address
// the directory lists at once (the first completed connection wins), sends
// the producer-name preamble, starts TLS resuming the session file of the
// last run, checks the producer's certificate and verifies the signature
// of the answer.
//
// Also the connection helpers the three programs share: the CHI connection
// to a producer (deadline filter over TLS over the socket), saving the
// producer's certificate and TLS session after an exchange, and decoding
// the error and fault messages of a producer.
//
// What is read from the configuration tree (read lock, the tree of
// $KAVOTOP/etc/kavo):
//   proxy/logging/seal_local_active      integer (consumer side, required)
//   proxy/logging/seal_local_cert        certificate, when active
//   proxy/consumers/producer_timeout     seconds (required on the consumer
//                                        side, default 60 on the producer's)
//   proxy/consumers/consumers/<own>/current_key    key under the master
//   proxy/producers/producers/<own>/current_key    password (side 0 / 1)
//   proxy/certs/current/consumer.<own>.cur, else proxy/certs/new/... (side 0)
//   proxy/certs/current/producer.<own>.cur, else proxy/certs/new/... (side 1)
//   proxy/certs/current_ca, new_ca, old_ca
// The master password comes from its shared-memory slot.
//
// Failures are queued under the consumer-proxy library (consumer_err.h).
#ifndef KAVO_PROXYLIB_TRANSPORT_CLIENT_CONTEXT_H
#define KAVO_PROXYLIB_TRANSPORT_CLIENT_CONTEXT_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#include "core/ktree.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/consumer_err.h"

#ifdef __cplusplus
extern "C" {
#endif

// The producers' port of the inter-proxy link.
#define RECO_PRODUCER_PORT 5555
// The group whose members may seal log entries with a user's certificate.
#define RECO_SEAL_GROUP "specgroup-independent"

#define RECO_SIDE_CONSUMER 0
#define RECO_SIDE_PRODUCER 1

typedef struct ConsumerRequestContext_st ConsumerRequestContext;

// Takes both names (OPENSSL_malloc'd) on success; on failure they stay the
// caller's.
ConsumerRequestContext *RECO_newClient(char *producer_name, char *own_name,
                                       int side);
// Names from the request (the producer's lower-cased), then the user-seal
// group check.
ConsumerRequestContext *RECO_newFromMessage(const SoapMessage *request);
// The same, reading the configuration through a copy (KTREE_dup) of the
// given handle, which is at the tree's root, instead of opening the tree
// again; a null handle opens it.
ConsumerRequestContext *RECO_newClientInTree(char *producer_name,
                                             char *own_name, int side,
                                             const KTree *tree);
ConsumerRequestContext *RECO_newFromMessageInTree(const SoapMessage *request,
                                                  const KTree *tree);
void RECO_freeClient(ConsumerRequestContext *reco);

const char *RECO_peekProducerName(const ConsumerRequestContext *reco);
const char *RECO_peekConsumerName(const ConsumerRequestContext *reco);
X509 *RECO_peekMyCert(const ConsumerRequestContext *reco);
EVP_PKEY *RECO_peekMyKey(const ConsumerRequestContext *reco);
X509 *RECO_peekMySignCert(const ConsumerRequestContext *reco);
const char *RECO_peekMySignKeyCardSerialNumber(
    const ConsumerRequestContext *reco);
int64_t RECO_getProducerTimeout(const ConsumerRequestContext *reco);
// The seal certificates, or null when sealing with the user's certificate
// was denied.
STACK_OF(X509) * RECO_peekSealCerts(const ConsumerRequestContext *reco);
int isUserSealDenied(const ConsumerRequestContext *reco);
int usesUserSeal(const ConsumerRequestContext *reco);
// Takes cert, freeing the previous one.
void RECO_setPeerCert(ConsumerRequestContext *reco, X509 *cert);

// A connected, non-blocking connect BIO to one of the producer's directory
// addresses (*address: the chosen one, network order), or null.
BIO *RECO_getConnectionBIO(ConsumerRequestContext *reco, uint32_t *address);
BIO *RECO_getConnectionBioForIp(ConsumerRequestContext *reco, uint32_t address);
// The parallel connect over count addresses until the context's deadline:
// every attempt is started at once, poll waits for them, the first that
// completes wins and every other socket is closed.
BIO *RECO_connectToAny(const uint32_t *addresses, size_t count, int port,
                       int64_t deadline, uint32_t *chosen);

// The preamble over the socket with the filter pushed on it; 1 accepted.
int RECO_sendProducerName(ConsumerRequestContext *reco, BIO *socket,
                          BIO *dlbio);
// A client TLS BIO on the socket (which it then owns), resuming the session
// file of (address, own certificate, producer) when there is one; null on
// failure (the socket stays the caller's).
BIO *RECO_getSSLBio(ConsumerRequestContext *reco, BIO *socket,
                    uint32_t address);
// 1 valid, 0 invalid, -1 cannot be verified.
int RECO_verifySignature(ConsumerRequestContext *reco, const SIGM *sm);
void RECO_sendClientQueryInfo(ConsumerRequestContext *reco,
                              const SoapMessage *message,
                              unsigned long long start_ms,
                              unsigned long long end_ms);
// The TLS check of the producer's certificate: its dNSName must be the
// producer's name, and a CA of the configuration must have issued it.
int verifyProducerCert(X509 *cert, void *reco);

// The CHI connection to the producer (filter over TLS over the socket);
// *dlbio, when given, gets the filter.  Null on failure.
CHI *initializeChiProto(ConsumerRequestContext *reco, BIO **dlbio);
CHI *initializeChiProtoForIp(ConsumerRequestContext *reco, uint32_t address);
// Keeps the producer's certificate in the context and saves (or deletes)
// the TLS session file.
void saveSessionInfo(CHI *chi, ConsumerRequestContext *reco);

// The next NUL-ended string of a fault body (advancing *cursor and
// *remaining), or null for an empty or missing one.  Characters that XML
// cannot hold become '?', since the texts go into SOAP faults.
char *extractComponent(const unsigned char **cursor, size_t *remaining);
// Code-2 body: code, string, actor, detail (each new or null).
void decodeFault(const unsigned char *bytes, size_t len, char **code,
                 char **string, char **actor, char **detail);
// Code-1 body: the error text (new), and the number; null when shorter
// than 5 bytes.
char *decodeError(const unsigned char *bytes, size_t len, long *number);

// The caller check of the web front ends (askgate, linkfetch) for the
// consumer whose branch the tree is at (read lock held): its peertype,
// HTTPS or LOCAL from the web server, and for "https" the client
// certificate among the consumer's.  1 or 0 with the reason queued;
// *by_certificate (may be null) is set when the caller was identified by
// its certificate.
int COCO_checkCaller(KTree *tree, int *by_certificate);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using RecoPtr = Ptr<ConsumerRequestContext, RECO_freeClient>;
}  // namespace kavo
#endif

#endif
