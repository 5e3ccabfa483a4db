// The exchange of one query with the producer's security server: the
// request context, the connection, the signed query (whole, or streamed
// with its attachments), the answer by its CHI code, its signature and its
// entry in the secure query log.
#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>

#include <string>
#include <utility>

#include "askgate/consumer_context.h"
#include "core/check.h"
#include "core/log.h"
#include "core/mopo_config.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/security/securelog.h"
#include "proxylib/soap/fault.h"
#include "proxylib/soap/soap_builder.h"
#include "proxylib/soap/soap_edit.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/disk_free.h"
#include "proxylib/transport/fault_msg.h"
#include "proxylib/transport/send_query.h"
#include "proxylib/transport/ssl_utils.h"

namespace {

using kavo::OpenSSLPtr;
using kavo::SigmPtr;

void cons_err(int function, int reason, kavo::err::Site at = {}) {
  ERR_CONSUMER_error(function, reason, at.file, at.line);
}

unsigned long long now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<unsigned long long>(tv.tv_sec) * 1000 +
         static_cast<unsigned long long>(tv.tv_usec) / 1000;
}

std::string peer_address(CHI *chi) {
  unsigned char a[4];
  if (!chi || !CHI_getPeerIP(chi, a)) {
    ERR_clear_error();
    return {};
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, a, text, sizeof text);
  return text;
}

// One log line (priority 1) naming consumer, producer and the peer.
void log_line(ConsumerContext *ctx, const char *code, const char *text,
              bool with_queue) {
  const char *consumer = ctx->xml_query ? ctx->xml_query->sender : nullptr;
  const char *producer = ctx->xml_query ? ctx->xml_query->receiver : nullptr;
  std::string peer = peer_address(ctx->chi);
  const char *ip = peer.empty() ? nullptr : peer.c_str();
  if (with_queue)
    LOG_logAndAlertStack(LOG_ALERT, code, 0, 0, consumer, producer, ip, text,
                         1);
  else
    LOG_logAndAlert(LOG_ALERT, code, 0, 0, consumer, producer, ip, "%s", text);
}

SoapMessage *fault_stack(ConsumerContext *ctx, const char *code,
                         const char *text) {
  return SOAPM_createFaultStack(ctx->xml_query->rpc_encoded,
                                ctx->xml_query->xmlns, code, text);
}

// Answers the client with a fault of our own and logs why; log_text, where
// given, words the log line apart from the fault.
void fail_answer(ConsumerContext *ctx, const char *code, const char *text,
                 bool with_queue, const char *log_text = nullptr) {
  COCO_setXMLResponse(ctx, fault_stack(ctx, code, text));
  log_line(ctx, code, log_text ? log_text : text, with_queue);
}

void drop_answers(ConsumerContext *ctx) {
  COCO_setXMLResponse(ctx, nullptr);
  SWAR_free(ctx->spooled_answer);
  ctx->spooled_answer = nullptr;
}

// The state notice that tells monitoring a producer is unreachable: the
// service's producer part followed by ".state".
void send_state_notice(ConsumerContext *ctx) {
  const SoapMessage *q = ctx->xml_query;
  const char *socket = MOPO_peekPushrelaySocket();
  if (!socket || !q->query_name || !q->sender) return;
  std::string name = q->query_name;
  name = name.substr(0, name.find('.')) + ".state";
  sendQueryInfo(socket, q->sender, name.c_str(), name.size(), q->query_id,
                q->user_id ? q->user_id : "", 0, 0);
}

bool send_signed(ConsumerContext *ctx, SIGM *sm) {
  constexpr int F = CONSUMER_F_SEND_SIGNED_HASH;
  ConsumerRequestContext *reco = ctx->reco;
  unsigned char *der = nullptr;
  bool ok = false;
  if (!SIGM_sign(sm, RECO_peekMyKey(reco), RECO_peekMyCert(reco), EVP_sha1())) {
    cons_err(F, CONSUMER_R_COULD_NOT_SIGN_MESSAGE);
  } else {
    int len = SIGM_writeToDER(sm, &der);
    if (len <= 0)
      cons_err(F, CONSUMER_R_WRITING_TO_DER_FAILED);
    else if (CHI_write(ctx->chi, CHI_CODE_SIGNED_MESSAGE, der, len) < 0)
      cons_err(F, CONSUMER_R_SENDING_MESSAGE_FAILED);
    else
      ok = true;
  }
  OPENSSL_free(der);
  if (!ok)
    cons_err(CONSUMER_F_SEND_QUERY, CONSUMER_R_CANNOT_SEND_SIGNED_MESSAGE);
  return ok;
}

// Whether the producer has answered before the end of the query's turn
// (a refusal, while the query still streams): then nothing more is sent,
// not even the end of the turn, and the answer is read.  Also after a
// failed write: a producer that answered may have stopped reading.
bool answered_early(ConsumerContext *ctx) {
  return CHI_yieldTurn(ctx->chi) && CHI_canRead(ctx->chi) > 0;
}

// Streams the rest of the multipart request; the signed message when the
// request ended, null when the producer answered early (*early set) or on
// failure.
SIGM *stream_multipart(ConsumerContext *ctx, bool *early) {
  constexpr int F = CONSUMER_F_SEND_QUERY;
  KAVO_ENSURE(SWAS_setChi(ctx->swas, ctx->chi), nullptr,
              cons_err(F, CONSUMER_R_SENDING_MULTIPART_MESSAGE_FAILED));
  BIO_set_dlsocket_deadline(ctx->dlbio, COCO_MULTIPART_DEADLINE);
  for (;;) {
    if (COCO_inputDone(ctx)) {
      KAVO_ENSURE(SWAS_finishData(ctx->swas), nullptr,
                  cons_err(F, CONSUMER_R_SENDING_MULTIPART_MESSAGE_FAILED));
      return SWAS_getSignedMessage(ctx->swas);
    }
    KAVO_ENSURE(readNextChunk(ctx), nullptr,
                cons_err(F, CONSUMER_R_FORWARDING_MULTIPART_MESSAGE_FAILED));
    int can_read = CHI_canRead(ctx->chi);
    // A broken connection is a failed send, not an early answer.
    KAVO_ENSURE(can_read >= 0, nullptr,
                cons_err(F, CONSUMER_R_SENDING_MULTIPART_MESSAGE_FAILED));
    if (can_read > 0 && answered_early(ctx)) {
      *early = true;
      return nullptr;
    }
  }
}

// Logs and keeps the verified answer.  The answer stays the caller's.
bool log_response(ConsumerContext *ctx, const SIGM *sm,
                  const SoapMessage *answer) {
  const SoapMessage *q = ctx->xml_query;
  if (!SOAPM_checkConsistency(q, answer)) {
    log_line(ctx, "Server.Consumer.InvalidResponse",
             "Response from remote adapter server was not consistent with "
             "query",
             false);
    return false;
  }
  if (SOAPM_isFault(answer)) {
    LOG_logFaultMessage(LOG_ALERT, 0, 0, q->sender, q->receiver, answer,
                        "Received fault message from remote security server");
    return true;
  }
  ERR_clear_error();
  kavo::SlogPtr log(SLOG_create());
  bool logged = log && SLOG_logSignedMessage(
                           log.get(), sm,
                           static_cast<int>(RECO_getProducerTimeout(ctx->reco)),
                           RECO_peekSealCerts(ctx->reco));
  if (!logged) {
    log_line(ctx, "Server.Consumer.CannotLog",
             "Could not log response from remote security server", true);
    return false;
  }
  RECO_sendClientQueryInfo(ctx->reco, answer, ctx->start_time, now_ms());
  return true;
}

// The signature check of codes 0 and 6; true when valid.
bool verify_answer(ConsumerContext *ctx, const SIGM *sm, int function,
                   int reason) {
  switch (RECO_verifySignature(ctx->reco, sm)) {
    case 1:
      return true;
    case 0:
      cons_err(function, reason);
      log_line(ctx, "Server.Consumer.InvalidSignature",
               "Response from remote security server contained invalid "
               "signature",
               true);
      return false;
    default:
      cons_err(function, reason);
      log_line(ctx, "Server.InternalError",
               "Can not verify signature of response from remote security "
               "server",
               true);
      return false;
  }
}

// Takes the answer's DER: the message body is read where it lies in it,
// not copied out (the answer may be megabytes).
void receive_simple(ConsumerContext *ctx, OpenSSLPtr<unsigned char> body,
                    size_t len) {
  constexpr int F = CONSUMER_F_RECEIVE_SIMPLE_ANSWER;
  if (!ctx->xml_query)
    return cons_err(F, CONSUMER_R_NO_XMLQUERY_IN_CONSUMERCONTEXT);
  if (!readHTTPHeaders(ctx->chi, ctx->response_headers)) return;
  SigmPtr sm(SIGM_readFromOwnedDER(body.release(), len));
  if (!sm) return cons_err(F, CONSUMER_R_CANNOT_DERDECODE_SIGNED_MESSAGE);
  if (!verify_answer(ctx, sm.get(), F,
                     CONSUMER_R_SIGNATURE_VERIFICATION_FAILED))
    return;
  kavo::SoapPtr answer(SIGM_getSoapMessage(sm.get()));
  if (!answer) {
    fail_answer(ctx, "Server.Consumer.InvalidResponse",
                "Could not extract XML response from signed response", false);
    return;
  }
  if (usesUserSeal(ctx->reco) && !SOAPM_setUserSealDone(answer.get()))
    return cons_err(F, CONSUMER_R_CANNOT_SET_USER_SEAL_STATUS);
  if (!log_response(ctx, sm.get(), answer.get()))
    return cons_err(F, CONSUMER_R_LOGGING_RESPONSE_FAILED);
  // The context is the answer's only owner from here on.
  COCO_setXMLResponse(ctx, answer.release());
}

// Answers with the producer's fault, or, where it could not be made, with
// a fault of our own (code, text, log_text as for fail_answer).
void keep_fault(ConsumerContext *ctx, SoapMessage *fault, const char *code,
                const char *text, bool with_queue,
                const char *log_text = nullptr) {
  if (fault) {
    logFaultMessage(fault, ctx->reco);
    COCO_setXMLResponse(ctx, fault);
  } else {
    fail_answer(ctx, code, text, with_queue, log_text);
  }
  RECO_sendClientQueryInfo(ctx->reco, ctx->xml_query, 0, 0);
}

void set_fault_answer(ConsumerContext *ctx, SoapMessage *fault) {
  keep_fault(ctx, fault, "Server.Consumer.ProcessingError",
             "Could not create XML message from fault response", false);
}

void receive_error(ConsumerContext *ctx, const unsigned char *body,
                   size_t len) {
  const SoapMessage *q = ctx->xml_query;
  long number = 0;
  OpenSSLPtr<char> text(decodeError(body, len, &number));
  SoapMessage *fault = nullptr;
  if (text) {
    OpenSSLPtr<char> detail(
        UTIL_sprintf("Error code: %ld, text: %s", number, text.get()));
    fault = SOAPM_createFault(
        q->rpc_encoded, q->xmlns, "Server.Consumer.ProcessingError",
        "Received illegal error from producer", nullptr, detail.get());
  } else {
    fault = SOAPM_createFault(
        q->rpc_encoded, q->xmlns, "Server.Consumer.ProcessingError",
        "Received illegal error from producer and failed to decode it", nullptr,
        nullptr);
  }
  set_fault_answer(ctx, fault);
}

void receive_fault_fields(ConsumerContext *ctx, const unsigned char *body,
                          size_t len) {
  const SoapMessage *q = ctx->xml_query;
  char *code = nullptr, *string = nullptr, *actor = nullptr, *detail = nullptr;
  decodeFault(body, len, &code, &string, &actor, &detail);
  OpenSSLPtr<char> c(code), s(string), a(actor), d(detail);
  // A fault needs a code and a string; an absent one reads as empty.
  SoapMessage *fault =
      SOAPM_createFault(q->rpc_encoded, q->xmlns, code ? code : "",
                        string ? string : "", actor, detail);
  set_fault_answer(ctx, fault);
}

void receive_full_fault(ConsumerContext *ctx, const unsigned char *body,
                        size_t len) {
  constexpr int F = CONSUMER_F_RECEIVE_FULL_FAULT;
  if (!body || len == 0) return cons_err(F, CONSUMER_R_NO_MSG);
  if (!readHTTPHeaders(ctx->chi, ctx->response_headers)) return;
  SoapMessage *fault =
      SOAPM_newFromXml(reinterpret_cast<const char *>(body), len);
  keep_fault(ctx, fault, "Server.Consumer.InvalidResponse",
             "Could not extract XML response from fault response", true,
             "Could not extract XML message from fault response");
}

void receive_multipart(ConsumerContext *ctx, const unsigned char *body,
                       size_t len) {
  constexpr int F = CONSUMER_F_RECEIVE_MULTIPART_ANSWER;
  BIO_set_dlsocket_deadline(ctx->dlbio, COCO_MULTIPART_DEADLINE);
  kavo::Ptr<SWAR, SWAR_free> swar(
      SWAR_new(body, len, ctx->chi, usesUserSeal(ctx->reco)));
  if (!swar)
    return cons_err(F, CONSUMER_R_CANNOT_READ_MULTIPART_RESPONSE_FROM_PRODUCER);
  if (!readHTTPHeaders(ctx->chi, ctx->response_headers)) return;
  if (!verify_answer(ctx, SWAR_getSignedMessage(swar.get()), F,
                     CONSUMER_R_SIGNATURE_VERIFICATION_FAILURE))
    return;
  const SoapMessage *answer = SWAR_getSoapMessage(swar.get());
  if (!answer) {
    fail_answer(ctx, "Server.Consumer.InvalidResponse",
                "Could not extract XML response from signed response", false);
    return;
  }
  if (!log_response(ctx, SWAR_getSignedMessage(swar.get()), answer))
    return cons_err(F, CONSUMER_R_LOGGING_RESPONSE_FAILED);
  COCO_setXMLResponse(ctx, nullptr);
  ctx->spooled_answer = swar.release();
}

// Sends the signed query (streaming a multipart one) and, in version 3,
// its headers; 1 also when the producer answered before the end.
int send_query(ConsumerContext *ctx) {
  constexpr int F = CONSUMER_F_SEND_QUERY;
  SigmPtr own;
  SIGM *sm = nullptr;
  if (ctx->is_multipart_in) {
    bool early = false;
    sm = stream_multipart(ctx, &early);
    if (early) return 1;
    if (!sm) return 0;
  } else {
    // The query outlives the message: its body is referred to, not copied.
    const char *xml = ctx->xml_query->xml;
    own.reset(SIGM_new());
    KAVO_ENSURE(
        own && xml &&
            SIGM_setSoapMessageRef(own.get(), xml, strlen(xml), EVP_sha1()),
        0, cons_err(F, CONSUMER_R_CANNOT_CREATE_SIGNED_MESSAGE));
    sm = own.get();
  }
  if (!send_signed(ctx, sm)) return 0;
  if (CHI_getProtocolVersion(ctx->chi) >= 3) {
    const char *data = HTTPHC_getData(ctx->request_headers);
    long len = static_cast<long>(HTTPHC_getDataLen(ctx->request_headers));
    KAVO_ENSURE(CHI_write(ctx->chi, CHI_CODE_HTTP_HEADERS, data, len) >= 0, 0,
                cons_err(F, CONSUMER_R_SENDING_MESSAGE_FAILED));
  }
  return 1;
}

// A connection that breaks off in the middle of the exchange (the peer
// went away) leaves the client a fault; the log says why.
void log_cut_exchange(ConsumerContext *ctx) {
  log_line(ctx, "Server.NoResponse", "Communication failed", true);
}

}  // namespace

extern "C" {

int COCO_initRequestContext(ConsumerContext *ctx, int log_only) {
  KAVO_REQUIRE("COCO_initRequestContext", ctx && ctx->xml_query);
  ERR_clear_error();
  const SoapMessage *q = ctx->xml_query;
  ctx->reco = RECO_newFromMessageInTree(q, ctx->tree);
  if (!ctx->reco) {
    cons_err(CONSUMER_F_INIT_REQUEST_CONTEXT,
             CONSUMER_R_COULD_NOT_CREATE_REQUEST_CONTEXT);
    LOG_logAndAlertStack(LOG_ALERT, nullptr, 0, 0, q->sender, q->receiver,
                         nullptr, "Cannot create RECO", 1);
    return 0;
  }
  auto fail = [ctx]() {
    RECO_freeClient(ctx->reco);
    ctx->reco = nullptr;
    CHI_free(ctx->chi);
    ctx->chi = nullptr;
    ctx->dlbio = nullptr;
    return 0;
  };
  if (isUserSealDenied(ctx->reco)) {
    drop_answers(ctx);
    COCO_setXMLResponse(
        ctx, SOAPM_createFault(q->rpc_encoded, q->xmlns,
                               "Server.Consumer.LogSealNotAllowed",
                               "Sealing of the log entry with the user "
                               "certificate is not allowed",
                               nullptr, nullptr));
    LOG_logAndAlert(LOG_ALERT, "Server.Consumer.LogSealNotAllowed", 0, 0,
                    q->sender, q->receiver, nullptr, "%s",
                    "Sealing of the log entry with the user certificate is "
                    "not allowed");
    return fail();
  }
  switch (freeSpaceAvailable()) {
    case -1:
      cons_err(CONSUMER_F_INIT_CONSUMER_REQUEST_CONTEXT,
               CONSUMER_R_COULD_NOT_DETERMINE_AVAILABLE_DISK_SPACE);
      LOG_logAndAlertStack(LOG_ALERT, "Server.InternalError", 0, 0, q->sender,
                           q->receiver, nullptr,
                           "Could not determine available disk space", 1);
      return fail();
    case 0:
      cons_err(CONSUMER_F_INIT_CONSUMER_REQUEST_CONTEXT,
               CONSUMER_R_NOT_ENOUGH_DISK_SPACE_TO_LOG_THIS_QUERY);
      LOG_logAndAlert(LOG_ALERT, "Server.Consumer.NoDiskSpace", 0, 0, q->sender,
                      q->receiver, nullptr, "%s",
                      "There is not enough disk space for logging this query");
      return fail();
    default:
      break;
  }
  if (log_only) return 1;
  ctx->chi = initializeChiProto(ctx->reco, &ctx->dlbio);
  if (ctx->chi) return 1;
  send_state_notice(ctx);
  cons_err(CONSUMER_F_INIT_CONSUMER_REQUEST_CONTEXT,
           CONSUMER_R_CANNOT_INITIALIZE_PROTOCOL);
  LOG_logAndAlertStack(LOG_ALERT, "Server.NoResponse", 0, 0, q->sender,
                       q->receiver, nullptr, "Communication failed", 1);
  return fail();
}

int COCO_sendQuery(ConsumerContext *ctx) {
  KAVO_REQUIRE("COCO_sendQuery", ctx && ctx->chi && ctx->reco);
  if (send_query(ctx)) return 1;
  // The send failed because the producer had answered and stopped
  // reading: its answer is what the consumer gets.
  if (answered_early(ctx)) {
    ERR_clear_error();
    return 1;
  }
  // The handshake runs with the first message: a directory that could not
  // be asked about the producer's certificate is its own fault, not a
  // broken link (the queued error names the name asked).
  if (CHI_getVerifyResult(ctx->chi) == UTIL_VERIFY_DIRECTORY_FAILED)
    fail_answer(ctx, "Server.Consumer.DirectoryUnavailable",
                "Cannot ask the directory whether the producer certificate "
                "is valid",
                true);
  else
    log_cut_exchange(ctx);
  return 0;
}

void COCO_saveSessionInfo(ConsumerContext *ctx) {
  KAVO_REQUIRE("COCO_saveSessionInfo", ctx && ctx->chi && ctx->reco);
  ERR_clear_error();
  saveSessionInfo(ctx->chi, ctx->reco);
}

int receiveAnswer(ConsumerContext *ctx) {
  constexpr int F = CONSUMER_F_RECEIVE_ANSWER;
  KAVO_ENSURE(ctx, 0, cons_err(F, CONSUMER_R_NO_CONSUMERCONTEXT));
  KAVO_ENSURE(ctx->chi, 0, cons_err(F, CONSUMER_R_NO_CHI_IN_CONSUMERCONTEXT));
  KAVO_ENSURE(ctx->reco, 0, cons_err(F, CONSUMER_R_NO_RECO_IN_CONSUMERCONTEXT));
  ERR_clear_error();
  unsigned int code = 0;
  unsigned char *raw = nullptr;
  size_t len = 0;
  // Code 6 starts a stream: only its first body is read whole here.
  long got = CHI_readCode(ctx->chi, &code);
  if (got >= 0 && code == CHI_CODE_HUGE_SOAP)
    got = SWAR_readFirstMessage(ctx->chi, &raw, &len) ? 1 : -1;
  else if (got >= 0)
    got = CHI_readBody(ctx->chi, &raw, &len);
  OpenSSLPtr<unsigned char> body(raw);
  if (got < 0) {
    cons_err(F, CONSUMER_R_CANNOT_READ_MESSAGE);
    log_cut_exchange(ctx);
    return 0;
  }
  switch (code) {
    case CHI_CODE_SIGNED_MESSAGE:
      receive_simple(ctx, std::move(body), len);
      break;
    case CHI_CODE_END_OR_ERROR:
      receive_error(ctx, body.get(), len);
      break;
    case CHI_CODE_ERROR_STRINGS:
      receive_fault_fields(ctx, body.get(), len);
      break;
    case CHI_CODE_FAULT_XML:
      receive_full_fault(ctx, body.get(), len);
      break;
    case CHI_CODE_HUGE_SOAP:
      receive_multipart(ctx, body.get(), len);
      break;
    default:
      cons_err(F, CONSUMER_R_INVALID_RESPONSE_MESSAGE_TYPE);
  }
  return ctx->response || ctx->spooled_answer;
}

int readHTTPHeaders(CHI *chi, HTTPHC *headers) {
  constexpr int F = CONSUMER_F_READ_HTTP_HEADERS;
  if (CHI_getProtocolVersion(chi) < 3) return 1;
  unsigned int code = 0;
  unsigned char *raw = nullptr;
  size_t len = 0;
  KAVO_ENSURE(CHI_read(chi, &code, &raw, &len) >= 0, 0,
              cons_err(F, CONSUMER_R_CANNOT_READ_HTTP_HEADERS_MESSAGE));
  OpenSSLPtr<unsigned char> body(raw);
  KAVO_ENSURE(code == CHI_CODE_HTTP_HEADERS, 0,
              cons_err(F, CONSUMER_R_INVALID_RESPONSE_MESSAGE_TYPE));
  KAVO_ENSURE(len == 0 || HTTPHC_addHeaders(headers, body.get(), len), 0,
              cons_err(F, CONSUMER_R_CANNOT_ADD_HTTP_HEADERS));
  return 1;
}

void logFaultMessage(const SoapMessage *fault, ConsumerRequestContext *reco) {
  auto or_none = [](const char *s) { return s ? s : "(none)"; };
  LOG_logAndAlert(LOG_ALERT, fault->faultcode, 0, 0,
                  reco ? RECO_peekConsumerName(reco) : nullptr,
                  reco ? RECO_peekProducerName(reco) : nullptr, nullptr,
                  "Received error %s from provider: %s actor: %s detail: %s",
                  or_none(fault->faultcode), or_none(fault->faultstring),
                  or_none(fault->faultactor), or_none(fault->detail));
}

int COCO_logOnlyRequest(ConsumerContext *ctx) {
  constexpr int F = CONSUMER_F_LOG_ONLY_REQUEST;
  KAVO_REQUIRE("COCO_logOnlyRequest", ctx && ctx->reco && ctx->xml_query);
  SigmPtr sm(SIGM_create(ctx->xml_query, 1, EVP_sha512()));
  KAVO_ENSURE(sm, 0, cons_err(F, CONSUMER_R_CANNOT_CREATE_SIGNED_MESSAGE));
  KAVO_ENSURE(SIGM_sign(sm.get(), RECO_peekMyKey(ctx->reco),
                        RECO_peekMyCert(ctx->reco), EVP_sha512()),
              0, cons_err(F, CONSUMER_R_CANNOT_NOT_SIGN_MESSAGE));
  kavo::SlogPtr log(SLOG_create());
  if (log && SLOG_logSignedMessage(
                 log.get(), sm.get(),
                 static_cast<int>(RECO_getProducerTimeout(ctx->reco)),
                 RECO_peekSealCerts(ctx->reco)))
    return 1;
  COCO_setXMLResponse(
      ctx, fault_stack(ctx, "Server.Consumer.CannotLog", "Cannot log request"));
  LOG_logAndAlert(LOG_ALERT, "Server.Consumer.CannotLog", 0, 0,
                  ctx->xml_query->sender, nullptr, nullptr, "%s",
                  "Cannot log request");
  return 0;
}

}  // extern "C"
