// The response pipeline: turns a verified request into the answer servgate
// signs and sends.  Meta-services are answered from the producer's
// configuration; an ordinary query is checked against the query list and
// the ACLs, written to the secure query log (sealed where asked and
// allowed), passed to the producer's adapter server, and its answer
// prepared: a multipart answer is streamed to the consumer as it arrives,
// a SOAP answer is marked as sealed, mangled, given back its consumer name
// and wrapped into a signed message.
#ifndef KAVO_SERVGATE_RESPONSE_H
#define KAVO_SERVGATE_RESPONSE_H

#include "proxylib/transport/adapter.h"
#include "servgate/request_context.h"

namespace kavo::servgate {

// RECO_makeResponse, then RECO_signResponse; 1/0.
int RECO_processRequest(ProducerRequestContext *ctx);
// 1 when an answer is ready to be signed; 0 when a fault was answered or
// nothing can be answered.
int RECO_makeResponse(ProducerRequestContext *ctx);
// Streams a multipart answer of the adapter to the consumer; 1 only after
// the whole document went out.
int RECO_processHugeResponse(ProducerRequestContext *ctx,
                             const char *content_type, APOQ *query);

// 1 when code may stand as an alert code: a SOAP fault code of letters,
// digits and "._:-", starting with a letter, at most 128 characters.
int RECO_isFaultCodeText(const char *code);

}  // namespace kavo::servgate

#endif
