// The producer-side request context: everything that belongs to one query
// on one inter-proxy connection (TLS and CHI with the named producer's
// certificate, the signed request whole or streamed, the parsed SOAP
// request and the names taken from it, the answer, the HTTP header lists
// of both directions and the times reported to the monitoring station),
// and the writers of servgate's CHI answers.
//
// A context belongs to its request thread.  Failures are queued under the
// PRODUCER library (servgate_err.h).
#ifndef KAVO_SERVGATE_REQUEST_CONTEXT_H
#define KAVO_SERVGATE_REQUEST_CONTEXT_H

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/httphc.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/swa_received.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/chi-proto.h"
#include "servgate/budget.h"
#include "servgate/intake.h"
#include "servgate/producer_config.h"
#include "servgate/request_env.h"

// What servgate holds of messages it has not verified yet (the first
// message of a connection and its header block): a message body of code 4
// and a header block of code 10 stay under RECO_SMALL_MESSAGE_MAX bytes;
// codes 0 and 8 under the protocol's cap and the SOAP part of code 6 under
// the SwA cap.  Beyond its first RECO_UNVERIFIED_FREE bytes every such body
// is charged the bytes it holds to a daemon-wide budget of
// RECO_UNVERIFIED_BUDGET bytes (servgate/budget.h), of which one
// organisation (or, before the handshake names one, one address) holds
// more than RECO_UNVERIFIED_SHARE only while that much stays free
// besides.  The charge goes back once the request is verified, a code-6
// SOAP part is parsed, or the connection ends.  A body that finds no room
// waits for it (reading stops) up to the consumer time-out; one that still
// finds none is answered "Server.Producer.Busy".
#define RECO_SMALL_MESSAGE_MAX ((size_t)64 * 1024)
#define RECO_UNVERIFIED_FREE ((size_t)1024 * 1024)
#define RECO_UNVERIFIED_BUDGET ((size_t)256 * 1024 * 1024)
#define RECO_UNVERIFIED_SHARE (RECO_UNVERIFIED_BUDGET / 4)

// The per-query budget of a schema or document download is checked before
// the adapter is asked: an expired one is refused.
struct ProducerRequestContext {
  // What the request thread may reach of the daemon; null in unit tests.
  const SG_REQUEST_ENV *env = nullptr;
  CHI *chi = nullptr;
  BIO *dlbio = nullptr;        // top of the chain, owned through chi
  SSL_CTX *ssl_ctx = nullptr;  // the record's, borrowed
  X509 *peer_cert = nullptr;
  char *peer_dns_name = nullptr;  // lower case; set once TLS is up
  char *consumer = nullptr;
  char *consumer_before_transform = nullptr;
  char *query = nullptr;
  PODA *producer = nullptr;
  SIGM *signed_request = nullptr;
  SWAR *huge_request = nullptr;
  SoapMessage *soap_request = nullptr;
  HTTPHC *request_headers = nullptr;
  SIGM *signed_response = nullptr;
  SWAS *huge_response = nullptr;
  HTTPHC *response_headers = nullptr;
  int seal = 0;
  // Set once the consumer name of the SOAP header has been matched with
  // the peer's certificate: only then may alerts name that consumer.
  int consumer_verified = 0;
  // Set once bytes of a streamed answer have gone to the peer: nothing but
  // the rest of that stream may follow, so later failures drop the
  // connection instead of writing a fault.
  int stream_started = 0;
  // The consumer's socket, watched for its close while the adapter works.
  int socket_fd = -1;
  // What this request holds of the budget of unverified messages.
  SG_BUDGET_CLAIM unverified;
  // The places the connection holds until its handshake names the peer
  // (given back then); null when it holds none.
  SG_UNNAMED *unnamed = nullptr;
  // Monotonic seconds: the TLS handshake and the first message code are
  // in; the consumer time-out runs from here.
  int64_t start_time = 0;
  uint64_t arrival_time = 0;  // wall-clock ms
  uint64_t end_time = 0;
};

// The consumer side's context (proxylib/transport/client_context.h) has
// the RECO_ prefix too: servgate's operations live in kavo::servgate, so
// the two modules' names stay apart in every program and test that links
// both.
namespace kavo::servgate {

ProducerRequestContext *RECO_new(PODA *producer, BIO *socket_bio, BIO *dlbio,
                                 uint64_t arrival_ms);
void RECO_free(ProducerRequestContext *ctx);
// The daemon's wake-up descriptor every wait of the request polls (-1:
// none, as in unit tests).
int RECO_wakeupFd(const ProducerRequestContext *ctx);

// Bytes of the unverified-message budget in use now, in all requests.
size_t RECO_unverifiedInUse(SG_BUDGET *budget);
// Grows the request's charge to what it holds beyond RECO_UNVERIFIED_FREE
// when it holds held bytes, waiting up to wait_s seconds for room (see
// SG_budgetTake; the party is the peer's certified name, else its
// address): 1, or 0 (queued, charge unchanged) when no room was had.
int RECO_chargeUnverified(ProducerRequestContext *ctx, size_t held, int wait_s);
// Gives the request's whole charge back.
void RECO_releaseUnverified(ProducerRequestContext *ctx);

long RECO_read(ProducerRequestContext *ctx, unsigned int *code,
               unsigned char **data, size_t *length);
// Reads the first message's code within the connection's short first
// deadline (the TLS handshake happens here; once it verifies the peer, the
// connection's unnamed places go back), then sets the consumer
// time-out and reads the body under the limits of unverified messages
// (RECO_UNVERIFIED_BUDGET): whole for codes 0, 4 and 8, the SOAP part for
// code 6.  Returns as CHI_read, or RECO_REFUSED_UNVERIFIED when the
// consumer could not be verified, RECO_REFUSED_BUSY when the budget had
// no room for the body: it was refused, told and logged.
// A refused stream (RECO_isStream) has its turn ended and its fault
// written; the caller lets the rest of it go (the peer may still send).
#define RECO_REFUSED_UNVERIFIED (-2)
#define RECO_REFUSED_BUSY (-3)
long RECO_readFirst(ProducerRequestContext *ctx, unsigned int *code,
                    unsigned char **data, size_t *length);
// 1 for the codes that open a stream (its SOAP part or an attachment):
// its consumer may be sending for days, and is answered without waiting
// for the end of its turn.
int RECO_isStream(unsigned int code);
int RECO_setRequestData(ProducerRequestContext *ctx, const unsigned char *data,
                        size_t length);
// Takes the code-6 body (OPENSSL_malloc'd), freed with its charge once
// its SOAP part is parsed, before the attachments are read.
int RECO_setHugeRequestData(ProducerRequestContext *ctx, unsigned char *data,
                            size_t length);
int RECO_verifyRequest(ProducerRequestContext *ctx);
int RECO_signResponse(ProducerRequestContext *ctx);
int RECO_sendResponse(ProducerRequestContext *ctx);
int RECO_sendSchemaFile(ProducerRequestContext *ctx, const char *file_name);
void RECO_writeSimpleError(ProducerRequestContext *ctx, unsigned int status,
                           const char *text);
void RECO_writeErrorStack(ProducerRequestContext *ctx, const char *fault_code,
                          const char *fault_string);
void RECO_sendQueryInfo(ProducerRequestContext *ctx);

SoapMessage *RECO_peekRequest(ProducerRequestContext *ctx);
SIGM *RECO_peekSignedRequest(ProducerRequestContext *ctx);
void RECO_setTimes(ProducerRequestContext *ctx, uint64_t arrival, uint64_t end);
uint64_t RECO_getArrivalTime(ProducerRequestContext *ctx);
uint64_t RECO_getEndTime(ProducerRequestContext *ctx);

// The key of the organisation the peer's certificate names in the daemon's
// shares: "o:" and the certified DNS name (lower case; empty before the
// handshake or for a certificate without one).
std::string RECO_organisationKey(const ProducerRequestContext *ctx);

// The party alerts name as the other side: the verified consumer, else the
// DNS name of the peer's certificate, else nobody (null).
const char *RECO_otherParty(ProducerRequestContext *ctx);

// One log line of a request at priority: the text (made printable), the
// error queue when with_queue is set; with a fault code also that alert
// code and the producer as own party, and the other party
// (RECO_otherParty) when name_other is set.
void RECO_log(ProducerRequestContext *ctx, int priority, const char *fault_code,
              int name_other, int with_queue, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// Answers a fault unless the daemon is stopping or a stream has begun,
// and logs it (text = fault string) with the queue and the alert code;
// name_other as for RECO_log.  Used for the many "log and answer" steps.
void RECO_fail(ProducerRequestContext *ctx, const char *fault_code,
               const char *fault_string, int name_other);

// ---- CHI answers --------------------------------------------------------

int writeResponse(CHI *chi, const SIGM *response, const HTTPHC *headers);
// Code 2.  A fault that cannot be sent is logged ("RP: Cannot send fault
// message", with the fault and why), unless the daemon is stopping; so is
// a code 1 of RECO_writeSimpleError ("RP: Cannot send error message").
void writeFault(CHI *chi, const char *fault_code, const char *fault_string,
                const char *fault_actor, const char *detail);
// The four texts each followed by one NUL except the last (null counts as
// empty); OPENSSL_free'd by the caller.  Length sum + 3.
char *makeFaultData(const char *fault_code, const char *fault_string,
                    const char *fault_actor, const char *detail,
                    size_t *length);
int writeFullFault(CHI *chi, const SoapMessage *fault, const HTTPHC *headers);
SIGM *readRequest(CHI *chi);

// Takes a packed header block from a peer: validated whole (HTTPHC rules),
// then only the pairs that may reach an adapter are added to hc (never one
// that changes how the body is read).  1/0.
int RECO_addPeerHeaders(HTTPHC *hc, const unsigned char *data, size_t length);

}  // namespace kavo::servgate

#endif
