/*
 * Turns a verified query into an answer: RECO_processRequest has RECO_makeResponse produce it and
 * RECO_signResponse finish it. A meta-service is answered from the producer's record; any other
 * query passes support and permission checks, is logged, may have its consumer name shortened, and
 * goes to the adapter. A simple answer ends up in ctx->signed_response, while a multipart one is
 * streamed through ctx->huge_response. Steps return 1 to go on and 0 to stop, so a caller that
 * gets 0 just returns it; RECO_processHugeResponse is different, as it only queues an error and
 * leaves the logging and the fault to call_adapter.
 */
#include "servgate/response.h"

#include <ctype.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <syslog.h>

#include <string>

#include "core/check.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/security/resp_mangler.h"
#include "proxylib/security/securelog.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/soap_edit.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "servgate/access.h"
#include "servgate/meta_services.h"
#include "servgate/request_env.h"
#include "servgate/servgate_err.h"

using namespace kavo::servgate;

namespace {

// Bounds both the writing of the log record and the mangling of an answer.
constexpr int kSecureLogTimeout = 200;
// In seconds: 7 * 24 * 3600, one week. It replaces the deadline on the consumer's connection while
// a multipart answer is streamed.
constexpr long kHugeDeadline = 604800;
constexpr size_t kChunk = 4096;

// Meta-services and adapter failures are reported to the monitoring
// station with zero times.
void zero_times(ProducerRequestContext *ctx) {
  // After a failed RECO_processRequest, serve_query sends its report only when both times are 0,
  // so a failure that leaves them set goes without one.
  ctx->arrival_time = 0;
  ctx->end_time = 0;
}

// The usual failure step: quiet at shutdown, else log the text with the
// queue (and the alert code) and answer the fault.
int fail(ProducerRequestContext *ctx, const char *log_text,
         const char *fault_code, const char *fault_string,
         const char *alert_code = nullptr, int name_other = 0,
         bool times_zero = false) {
  // Comes before the shutdown test, so the times are zeroed even when nothing is logged or
  // answered any more.
  if (times_zero) zero_times(ctx);
  if (isShuttingDown()) return 0;
  RECO_log(ctx, LOG_ALERT, alert_code, name_other, 1, "%s", log_text);
  RECO_writeErrorStack(ctx, fault_code, fault_string);
  return 0;
}

// A fault with a fixed actor and no detail; the queue is dropped.
int fail_fixed(ProducerRequestContext *ctx, const char *log_text,
               const char *fault_code, const char *fault_string,
               const char *actor, const char *alert_code) {
  if (isShuttingDown()) return 0;
  // An alert code also switches name_other on; without one both stay off.
  RECO_log(ctx, LOG_ALERT, alert_code, alert_code != nullptr, 0, "%s",
           log_text);
  ERR_clear_error();
  // Once a stream has started, parts of the answer may be out already, and a fault would land in
  // the middle of them.
  if (!ctx->stream_started)
    writeFault(ctx->chi, fault_code, fault_string, actor, nullptr);
  return 0;
}

// Must run before finish_soap_answer, which hands the same response_headers to writeFullFault. On
// 0 the fault has been dealt with by fail().
int set_content_type(ProducerRequestContext *ctx, const char *value) {
  if (HTTPHC_addHeader(ctx->response_headers, "Content-Type", value)) return 1;
  return fail(ctx, "RP: Internal error: HTTPHC_addHeader() failed",
              "Server.InternalError", "HTTPHC_addHeader() failed", nullptr, 0,
              true);
}

// ---- meta-services
// --------------------------------------------------------------

struct MetaService {
  int (*is_name)(PODA *, const char *);
  // The caller owns the result; null stands for failure and is answered with the fault of the same
  // row.
  SoapMessage *(*create)(PODA *, const SoapMessage *);
  bool acl_checked;  // the consumer must be allowed the query itself
  const char *fault_code;
  const char *fault_string;
};

// The first row whose is_name accepts the query wins. On failure fault_code doubles as the alert
// code and fault_string as the log text.
const MetaService kMetaServices[] = {
    {PODA_isGetStateName, PODA_createGetStateResponse, false,
     "Server.Producer.CannotGetState", "Error when processing getState query"},
    {PODA_isAllowedMethodsName, PODA_createAllowedMethodsResponse, false,
     "Server.Producer.CannotListQueries",
     "Error when processing listAllowedMethods query"},
    {PODA_isGetProducerACLName, PODA_createGetProducerACLResponse, true,
     "Server.Producer.CannotGetACL",
     "Error when processing getProducerACL query"},
    {PODA_isGetMethodsName, PODA_createGetMethodsResponse, false,
     "Server.Producer.CannotGetMethods",
     "Error when processing getMethods query"},
    {PODA_isGetServiceACLName, PODA_createGetServiceACLResponse, true,
     "Server.Producer.CannotGetACL",
     "Error when processing getServiceACL query"},
};

// Null means an ordinary query for the adapter. A result points into the static table, so it is
// not to be freed.
const MetaService *find_meta_service(ProducerRequestContext *ctx) {
  for (const MetaService &m : kMetaServices)
    if (m.is_name(ctx->producer, ctx->query)) return &m;
  return nullptr;
}

// Sends the same text to the log and to the consumer. It leaves the times alone, unlike a failing
// meta-service or adapter.
int not_allowed(ProducerRequestContext *ctx, const char *text) {
  if (isShuttingDown()) return 0;
  RECO_log(ctx, LOG_ALERT, "Server.Producer.NotAllowed", 1, 1, "%s", text);
  RECO_writeErrorStack(ctx, "Server.Producer.NotAllowed", text);
  return 0;
}

// ---- the answer of a SOAP message
// ----------------------------------------------

// Logs an adapter's fault in the one line monitoring reads, with the
// producer as own party; its code names the alert only when it is a plain
// fault code.  The texts come from the adapter: they pass through the
// printable filter before they reach syslog and mail.
void log_adapter_fault(ProducerRequestContext *ctx, const SoapMessage *fault) {
  using Text = kavo::OpenSSLPtr<char>;
  // A missing field shows as "(none)", where SG_printable alone would give "(null)".
  auto shown = [](const char *text) {
    return Text(text ? SG_printable(text) : UTIL_strdup("(none)"));
  };
  Text code = shown(fault->faultcode), string = shown(fault->faultstring),
       actor = shown(fault->faultactor), detail = shown(fault->detail);
  // If one copy could not be made the whole line is dropped; the consumer has its fault by then,
  // as finish_soap_answer writes it first.
  if (!code || !string || !actor || !detail) return;
  // The unfiltered code can serve here because RECO_isFaultCodeText lets no control character or
  // space through: "Server.NoResponse" becomes the alert, "no response" gives null.
  const char *alert =
      RECO_isFaultCodeText(fault->faultcode) ? fault->faultcode : nullptr;
  LOG_logAndAlert(LOG_ALERT, alert, 0, 0, PODA_peekMyName(ctx->producer),
                  nullptr, nullptr,
                  "Received error message from adapter server (code: %s, "
                  "message: %s, actor: %s, detail: %s)",
                  code.get(), string.get(), actor.get(), detail.get());
}

// Common end of meta-service answers and simple adapter answers. The answer is changed in place
// (seal flag, mangling, consumer name), and SIGM_create comes last so that the signed message is
// built from the final text.
int finish_soap_answer(ProducerRequestContext *ctx, SoapMessage *answer) {
  if (SOAPM_isFault(answer)) {
    zero_times(ctx);
    // The fault is passed on in full, with the adapter's or meta-service's own texts. Returning 0
    // afterwards keeps RECO_processRequest from going on to sign it.
    writeFullFault(ctx->chi, answer, ctx->response_headers);
    log_adapter_fault(ctx, answer);
    return 0;
  }
  // log_request sets ctx->seal to 1 once the global seal has been granted.
  if (ctx->seal && !SOAPM_setGlobalSealDone(answer)) {
    return fail(ctx, "RP: Could not set seal status flag in response",
                "Server.InternalError",
                "Could not set seal status flag in response", nullptr, 0, true);
  }
  // The key is the one of the producer this daemon serves, whatever
  // receiver the adapter wrote into its answer.
  if (SOAPM_hasEncode(answer) &&
      !MNGLR_mangleXmlFor(answer, PODA_peekMyName(ctx->producer),
                          kSecureLogTimeout)) {
    return fail(ctx, "RP: Could not mangle response", "Server.InternalError",
                "Could not mangle response", nullptr, 0, true);
  }
  // Undoes transform_consumer: if "a.b.c" went to the adapter as "c", the answer gets "a.b.c"
  // back. The saved name is null when there was no dot to cut at, and the answer then stays as it
  // is.
  if (PODA_transformEnabled(ctx->producer) > 0 &&
      ctx->consumer_before_transform &&
      !SOAPM_replaceConsumer(answer, ctx->consumer_before_transform)) {
    return fail(ctx, "RP: Could not transform response", "Server.InternalError",
                "Could not transform response", nullptr, 0, true);
  }
  ctx->signed_response = SIGM_create(answer, 1, EVP_sha1());
  if (!ctx->signed_response) {
    return fail(ctx, "RP: Could not get response from adapter server",
                "Server.NoResponse",
                "Could not get response from adapter server", nullptr, 0, true);
  }
  return 1;
}

// ---- ordinary queries
// ------------------------------------------------------------

int log_request(ProducerRequestContext *ctx) {
  auto cannot_log = [ctx] {
    return fail(ctx, "Could not log request", "Server.Producer.CannotLog",
                "Could not log request", "Server.Producer.CannotLog");
  };
  ERR_clear_error();
  // Collects the certificates for the log record: the global seal's first, if the request asks for
  // encryption, then the local one in either case.
  kavo::X509StackPtr seal_certs(sk_X509_new_null());
  if (!seal_certs) return cannot_log();
  // Reset first, so that a refused or failed seal check leaves the flag off.
  ctx->seal = 0;
  if (ctx->soap_request->encrypt) {
    // Three outcomes: 0 is a refusal with a fault of its own, a negative value means the check
    // itself failed and counts as a logging failure, and a positive one grants the seal.
    int allowed = PODA_isSealAllowed(ctx->producer, ctx->query, ctx->consumer);
    if (allowed == 0) {
      return fail_fixed(ctx, "Sealing of the log entry is not allowed",
                        "Server.Producer.LogSealNotAllowed",
                        "Sealing of the log entry is not allowed",
                        "actor://PODA_IS_SEAL_ALLOWED",
                        "Server.Producer.LogSealNotAllowed");
    }
    if (allowed < 0)
      return KAVO_FAIL(cannot_log(),
                       PRODUCERerr(PRODUCER_F_RECO_CHECK_GLOBAL_SEAL,
                                   PRODUCER_R_CANNOT_CHECK_SEAL_PERMISSION));
    if (!POCO_pushGlobalSealCert(seal_certs.get()))
      return KAVO_FAIL(cannot_log(),
                       PRODUCERerr(PRODUCER_F_RECO_CHECK_GLOBAL_SEAL,
                                   PRODUCER_R_CANNOT_ADD_CERTIFICATE));
    // Set only once the certificate is in the stack; finish_soap_answer and
    // RECO_processHugeResponse read it to mark the answer as sealed.
    ctx->seal = 1;
  }
  ERR_clear_error();
  if (!POCO_pushLocalSealCert(seal_certs.get())) return cannot_log();
  ERR_clear_error();
  kavo::SlogPtr log(SLOG_create());
  // The record must be written before the adapter is asked: a failure here ends the query, so none
  // reaches the adapter unlogged.
  if (!log || !SLOG_logSignedMessage(log.get(), RECO_peekSignedRequest(ctx),
                                     kSecureLogTimeout, seal_certs.get())) {
    return cannot_log();
  }
  return 1;
}

// Cuts the consumer's name down to what follows its last dot, in both ctx and the SOAP request, so
// "a.b.c" becomes "c". Returns 1 also when there is nothing to do.
int transform_consumer(ProducerRequestContext *ctx) {
  // A negative result counts as switched off, just like 0.
  if (PODA_transformEnabled(ctx->producer) <= 0) return 1;
  const char *dot = strrchr(ctx->consumer, '.');
  if (!dot) return 1;
  // Tested after the dot, so a query with attachments is refused only if its name would really
  // have changed.
  if (ctx->huge_request) {
    // The adapter gets the multipart document as the consumer sent it, so
    // its SOAP part cannot be rewritten on the way: refuse rather than let
    // the adapter see a name the producer asked never to see.
    return fail_fixed(ctx,
                      "RP: Consumer name transform is not supported for "
                      "queries with attachments",
                      "Server.Producer.ProcessingError",
                      "Request transformation is not supported for queries "
                      "with attachments",
                      "actor://RECO_TRANSFORM",
                      "Server.Producer.ProcessingError");
  }
  char *short_name = UTIL_strdup(dot + 1);
  if (!short_name) {
    // Only notes the cause; control then falls through to the common failure below, which answers
    // the consumer.
    RECO_log(ctx, LOG_ALERT, nullptr, 0, 1,
             "RP: Cannot transform request (out of memory)");
  } else {
    // The original string moves over and is not copied; finish_soap_answer needs it to restore the
    // name. From here on ctx->consumer is the short name, even if the replacement below fails.
    ctx->consumer_before_transform = ctx->consumer;
    ctx->consumer = short_name;
    if (SOAPM_replaceConsumer(ctx->soap_request, ctx->consumer)) return 1;
  }
  return fail(
      ctx, "Request transformation failed", "Server.Producer.ProcessingError",
      "Request transformation failed", "Server.Producer.ProcessingError", 1);
}

// True once the consumer has closed (or reset) its connection.
bool consumer_gone(ProducerRequestContext *ctx) {
  // Without a socket there is nothing to observe, so the consumer counts as still there.
  if (ctx->socket_fd < 0) return false;
  struct pollfd p = {ctx->socket_fd, POLLRDHUP, 0};
  // The zero time-out makes this a look without waiting. POLLHUP and POLLERR are reported by
  // poll() unasked, and a failing poll() counts as not gone.
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The adapter query's wake-up: readable when the daemon stops or when the
// consumer closes its connection, so that a query nobody waits for any
// more gives its thread back at once.  Only the close is watched on the
// consumer's socket (TLS records that arrive are no reason to stop).
// Invalid when it cannot be made: the daemon's wake-up alone serves then.
kavo::Fd consumer_watch(ProducerRequestContext *ctx) {
  if (ctx->socket_fd < 0) return kavo::Fd();
  // An epoll descriptor can itself be polled and turns readable when one of its members has an
  // event, so a single descriptor carries both wake-ups.
  kavo::Fd watch(epoll_create1(EPOLL_CLOEXEC));
  if (!watch) return watch;
  struct epoll_event closed = {};
  // EPOLLIN is left out on purpose, since pending data would make the set readable; EPOLLHUP and
  // EPOLLERR are always reported.
  closed.events = EPOLLRDHUP;
  closed.data.fd = ctx->socket_fd;
  if (epoll_ctl(watch.get(), EPOLL_CTL_ADD, ctx->socket_fd, &closed) != 0)
    return kavo::Fd();
  int wake = RECO_wakeupFd(ctx);
  struct epoll_event stop = {};
  stop.events = EPOLLIN;
  stop.data.fd = wake;
  // With no daemon wake-up (negative) the set holds the consumer's socket alone. If adding it
  // fails the whole set is given up, as a query waiting on it would miss the daemon's stop.
  if (wake >= 0 && epoll_ctl(watch.get(), EPOLL_CTL_ADD, wake, &stop) != 0)
    return kavo::Fd();
  return watch;
}

// Ends a failed adapter query and always returns 0. The wake-up does not say whether the consumer
// left or the daemon stops, so both are asked about again here.
int no_response(ProducerRequestContext *ctx) {
  if (!isShuttingDown() && consumer_gone(ctx)) {
    // Nobody to answer: the query's record stays in the log, as for any
    // query whose answer could not be delivered.
    zero_times(ctx);
    // A warning without alert code, since a consumer that leaves is no failure of the producer.
    RECO_log(ctx, LOG_WARNING, nullptr, 0, 0,
             "RP: Consumer closed the connection; adapter query abandoned");
    ERR_clear_error();
    return 0;
  }
  // Once part of a stream has gone out nothing more may be written: the
  // consumer sees the connection end.
  return fail(ctx, "RP: Could not get response from adapter server",
              "Server.NoResponse", "Could not get response from adapter server",
              nullptr, 0, true);
}

// time_left is what remains of the consumer time-out, or -1 for a request with attachments.
// Returns 1 with the answer held in ctx, or 0 once the failure is dealt with.
int call_adapter(ProducerRequestContext *ctx, int time_left) {
  ERR_clear_error();
  kavo::ApoqPtr query(PODA_initAdapterQuery(ctx->producer, time_left));
  if (!query) return no_response(ctx);
  kavo::Fd watch(consumer_watch(ctx));
  ERR_clear_error();
  // The query gets the bare descriptor while watch keeps owning it, so watch has to live as long
  // as the query is in use.
  APOQ_setWakeup(query.get(), watch ? watch.get() : RECO_wakeupFd(ctx));
  ERR_clear_error();
  int consumer_timeout = PODA_getConsumerTimeout(ctx->producer);
  int sent;
  if (ctx->huge_request) {
    // RECO_makeResponse works out no remaining time for a request with attachments, so the
    // consumer time-out is handed over here.
    APOQ_setTimeouts(query.get(), -1, consumer_timeout);
    FILE *file = SWAR_getFile(ctx->huge_request);
    sent = APOQ_sendMultipartRequest(query.get(), file, ctx->request_headers);
  } else {
    sent = APOQ_sendSimpleRequest(query.get(), ctx->soap_request,
                                  ctx->request_headers);
  }
  if (!sent) return no_response(ctx);
  const char *content_type = APOQ_getMimeContentType(query.get());
  if (!content_type) return no_response(ctx);
  // The consumer sees the adapter's own content type. It is added before the branch below, so it
  // holds for streamed and simple answers alike.
  if (!set_content_type(ctx, content_type)) return 0;
  if (CTYPE_matches(content_type, "multipart", "related")) {
    ERR_clear_error();
    // Negative is a failure, 0 a consumer that cannot take attachments; from 1 up the answer may
    // be streamed.
    int version = CHI_getProtocolVersion(ctx->chi);
    if (version < 0) {
      return fail(ctx, "RP: Internal error: CHI_getProtocolVersion() failed",
                  "Server.InternalError", "CHI_getProtocolVersion() failed",
                  nullptr, 0, true);
    }
    if (version == 0) {
      return fail_fixed(ctx,
                        "RP: Consumer does not support SOAP with "
                        "attachments",
                        "Server.Producer.ProcessingError",
                        "Consumer does not support SOAP with attachments",
                        "actor://CHI_GET_PROTOCOL_VERSION", nullptr);
    }
    ERR_clear_error();
    if (RECO_processHugeResponse(ctx, content_type, query.get())) return 1;
    // Decides what can still be said: before the stream starts the consumer gets a proper fault
    // through no_response, afterwards the failure is only logged.
    if (ctx->stream_started) {
      zero_times(ctx);
      if (!isShuttingDown())
        RECO_log(ctx, LOG_ALERT, nullptr, 0, 1,
                 "RP: Streamed response from adapter server failed; "
                 "connection dropped");
      return 0;
    }
    return no_response(ctx);
  }
  ERR_clear_error();
  kavo::SoapPtr answer(APOQ_readSimpleResponse(query.get(), 1));
  if (!answer) return no_response(ctx);
  return finish_soap_answer(ctx, answer.get());
}

}  // namespace

namespace kavo::servgate {

int RECO_isFaultCodeText(const char *code) {
  // An empty text fails here too, as its first character is the terminating NUL. The casts matter
  // because isalpha and isalnum are undefined for negative char values.
  if (!code || !isalpha(static_cast<unsigned char>(code[0]))) return 0;
  size_t n = 0;
  for (const char *p = code; *p; ++p, ++n) {
    unsigned char c = static_cast<unsigned char>(*p);
    // n counts the characters already accepted, so 128 of them pass and the 129th, met with n at
    // 128, fails.
    if (n >= 128) return 0;
    if (!isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return 0;
  }
  return 1;
}

// The order is part of the contract: permission is checked on the full consumer name and the
// request is logged before transform_consumer changes that name, and the adapter is called last.
int RECO_makeResponse(ProducerRequestContext *ctx) {
  KAVO_REQUIRE("RECO_makeResponse", ctx != nullptr);
  if (const MetaService *meta = find_meta_service(ctx)) {
    // Anything but 1 refuses, so a check that fails with an error denies the query as well.
    if (meta->acl_checked &&
        PODA_isAllowedQuery(ctx->producer, ctx->query, ctx->consumer) != 1) {
      return not_allowed(ctx, "Query is not permitted");
    }
    // Meta-services are answered without log_request and without the adapter.
    kavo::SoapPtr answer(meta->create(ctx->producer, ctx->soap_request));
    if (!answer) {
      return fail(ctx, meta->fault_string, meta->fault_code, meta->fault_string,
                  meta->fault_code, 0, true);
    }
    // There is no adapter here to supply a content type, so a fixed one is used.
    if (!set_content_type(ctx, "text/xml; charset=\"UTF-8\"")) return 0;
    return finish_soap_answer(ctx, answer.get());
  }
  ERR_clear_error();
  if (!PODA_isSupportedQuery(ctx->producer, ctx->query)) {
    RECO_log(ctx, LOG_ALERT, "Client.UnsupportedQuery", 1, 0,
             "Unsupported query: %s", ctx->query);
    // Emptied so that errors queued by the support check do not accompany the fault.
    ERR_clear_error();
    RECO_writeErrorStack(ctx, "Client.UnsupportedQuery",
                         "Query is not supported by adapter");
    return 0;
  }
  ERR_clear_error();
  if (PODA_isAllowedQuery(ctx->producer, ctx->query, ctx->consumer) != 1)
    return not_allowed(ctx, "Query is not permitted");
  // A legacy request needs this permission on top of the general one above.
  if (SOAPM_isLegacyRequest(ctx->soap_request) &&
      PODA_checkLegacyQuery(ctx->producer, ctx->consumer, ctx->soap_request) !=
          1) {
    return not_allowed(ctx, "Legacy query is not permitted");
  }
  if (!log_request(ctx)) return 0;
  int time_left = -1;
  if (!ctx->huge_request) {
    // Read after log_request, so time spent on logging counts. With a time-out of 60 and 45 gone,
    // 15 are left; at exactly 60 the query still goes out with 0, at 61 it stops.
    int64_t spent = UTIL_monotonicTime(nullptr) - ctx->start_time;
    int64_t left = PODA_getConsumerTimeout(ctx->producer) - spent;
    if (left < 0) {
      RECO_log(ctx, LOG_WARNING, nullptr, 0, 0, "RP: connection timed out.");
      return 0;
    }
    time_left = static_cast<int>(left);
  }
  if (!transform_consumer(ctx)) return 0;
  return call_adapter(ctx, time_left);
}

int RECO_processRequest(ProducerRequestContext *ctx) {
  if (!RECO_makeResponse(ctx)) return 0;
  // Reached by simple and streamed answers alike.
  return RECO_signResponse(ctx);
}

// Works in two phases: chunks are gathered until the SOAP part is parsed and checked, then the
// stream is tied to the consumer and the rest is passed along chunk by chunk. On 0 the caller must
// look at ctx->stream_started to know which phase failed.
int RECO_processHugeResponse(ProducerRequestContext *ctx,
                             const char *content_type, APOQ *query) {
  auto failed = [](int reason, kavo::err::Site at = {}) {
    return KAVO_FAIL(
        0, ERR_PRODUCER_error(PRODUCER_F_RECO_PROCESS_HUGE_RESPONSE, reason,
                              at.file, at.line));
  };
  int consumer_timeout = PODA_getConsumerTimeout(ctx->producer);
  BIO_set_dlsocket_deadline(ctx->dlbio, kHugeDeadline);
  APOQ_setTimeouts(query, -1, consumer_timeout);
  // Held by ctx from the start, so the failure returns below have nothing to release.
  ctx->huge_response = SWAS_new(content_type, nullptr, NID_sha1);
  if (!ctx->huge_response)
    return failed(PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE);
  if (ctx->seal) SWAS_setGlobalSeal(ctx->huge_response, 1);
  char buffer[kChunk];
  // Until the SOAP part is parsed nothing goes to the consumer.
  while (!SWAS_getSoapMessage(ctx->huge_response)) {
    int n = APOQ_readChunk(query, buffer, sizeof buffer);
    if (n < 0) return failed(PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE);
    // The adapter's answer ended before its SOAP part was complete. In the later loop the same 0
    // is the normal end.
    if (n == 0) return failed(PRODUCER_R_INVALID_RESPONSE);
    if (!SWAS_addData(ctx->huge_response, buffer, static_cast<size_t>(n)))
      return failed(PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE);
  }
  SoapMessage *soap = SWAS_getSoapMessage(ctx->huge_response);
  // These checks have to come before stream_started is set, while call_adapter can still answer
  // with a fault.
  if (SOAPM_isFault(soap))
    return failed(PRODUCER_R_HUGE_FAULTS_ARE_NOT_SUPPORTED);
  // An answer that asked to be encoded was mangled with the key its
  // receiver names; only this producer's own key may be used.
  if (SOAPM_hasEncode(soap) &&
      PODA_isMyName(ctx->producer, soap->receiver ? soap->receiver : "") != 1)
    return failed(PRODUCER_R_INVALID_RESPONSE);
  // Set before the call, not after it: should SWAS_setChi fail, call_adapter must assume that
  // output has begun and write no fault.
  ctx->stream_started = 1;
  if (!SWAS_setChi(ctx->huge_response, ctx->chi))
    return failed(PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE);
  for (;;) {
    int n = APOQ_readChunk(query, buffer, sizeof buffer);
    if (n < 0) return failed(PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE);
    if (n == 0) break;
    if (!SWAS_addData(ctx->huge_response, buffer, static_cast<size_t>(n)))
      return failed(PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE);
  }
  // The end of input alone does not make the answer complete; this last step can still fail.
  if (!SWAS_finishData(ctx->huge_response))
    return failed(PRODUCER_R_CANNOT_PROCESS_HUGE_RESPONSE);
  return 1;
}

}  // namespace kavo::servgate
