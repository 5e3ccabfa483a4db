// One askgate run: the SOAP request read from the CGI input (plain SOAP or
// SOAP with attachments), the consumer's access check, the queuing of an
// asynchronous query, the exchange with the producer's security server and
// the CGI answer printed on standard output.
#ifndef KAVO_ASKGATE_CONSUMER_CONTEXT_H
#define KAVO_ASKGATE_CONSUMER_CONTEXT_H

#include <stdint.h>
#include <stdio.h>

#include "core/httphc.h"
#include "core/ktree.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/swa_received.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/client_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Chunks of standard input fed to the SwA sender.
#define COCO_CHUNK_SIZE 16384
// The deadline of multipart transfers, seconds.
#define COCO_MULTIPART_DEADLINE 604800
// Default cap on a plain (not multipart) request held in memory, and the
// configuration key that changes it.
#define COCO_DEFAULT_MAX_REQUEST_SIZE (32L * 1024 * 1024)
#define COCO_MAX_REQUEST_SIZE_KEY "proxy/consumers/max_request_size"

typedef struct ConsumerContext_st {
  int never_queue;
  int is_multipart_in;
  SoapMessage *xml_query;  // the SwA sender's in a multipart request
  HTTPHC *request_headers;
  SoapMessage *response;
  HTTPHC *response_headers;
  ConsumerRequestContext *reco;
  CHI *chi;
  BIO *dlbio;  // the deadline filter on top of chi's chain (not owned)
  SWAS *swas;
  SWAR *spooled_answer;
  // The configuration tree at its root, opened once per query; every
  // reader takes a copy (KTREE_dup) to navigate.
  KTree *tree;
  unsigned long long start_time;  // ms since the epoch
  // Bytes of the request body not yet read: CONTENT_LENGTH counted down,
  // or -1 when the web server gave none (read to the end of input).
  long long input_left;
} ConsumerContext;

// Intake and output.
int COCO_new(ConsumerContext **out, int never_queue);
SoapMessage *COCO_getXMLQuery(ConsumerContext *ctx);
int COCO_setXMLResponse(ConsumerContext *ctx, SoapMessage *message);
int COCO_checkHTTPS(ConsumerContext *ctx);
int COCO_queueAsyncMessage(ConsumerContext *ctx);
int COCO_printErrorOrResponse(ConsumerContext *ctx);
void COCO_free(ConsumerContext *ctx);

SoapMessage *readIncomingQuery(ConsumerContext *ctx, long long max_size);
int readNextChunk(ConsumerContext *ctx);
// 1 when the request body has been read to its end.
int COCO_inputDone(ConsumerContext *ctx);
int writeHeaders(FILE *stream, const HTTPHC *headers);
int writeXMLToFile(FILE *stream, const SoapMessage *message,
                   const HTTPHC *headers);
void printInternalError(void);
int copyFileToStdout(FILE *stream);

// Exchange.
int COCO_initRequestContext(ConsumerContext *ctx, int log_only);
int COCO_sendQuery(ConsumerContext *ctx);
void COCO_saveSessionInfo(ConsumerContext *ctx);
int receiveAnswer(ConsumerContext *ctx);
int readHTTPHeaders(CHI *chi, HTTPHC *headers);
void logFaultMessage(const SoapMessage *fault, ConsumerRequestContext *reco);
int COCO_logOnlyRequest(ConsumerContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
