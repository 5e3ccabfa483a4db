#include "servgate/request_context.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/cursor.h"
#include "core/dns_client.h"
#include "core/dynwarning.h"
#include "core/httphc.h"
#include "core/log.h"
#include "core/mopo_config.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/security/certs.h"
#include "proxylib/soap/fault.h"
#include "proxylib/transport/adapter.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/send_query.h"
#include "proxylib/transport/ssl_utils.h"
#include "servgate/access.h"
#include "servgate/request_env.h"
#include "servgate/servgate_err.h"

using namespace kavo::servgate;

namespace {

using kavo::OpenSSLPtr;
using TextPtr = kavo::OpenSSLPtr<char>;
using kavo::X509StackPtr;

// A week: the overall deadline of a streamed request or answer, whose
// single waits stay bounded by the consumer time-out.
constexpr long kHugeDeadline = 604800;

// The producer the daemon acts for, named as own party in alerts.
const char *me_of(ProducerRequestContext *ctx) {
  return ctx && ctx->producer ? PODA_peekMyName(ctx->producer) : nullptr;
}

void write_fault_now(ProducerRequestContext *ctx, const char *code,
                     const char *string, const char *actor,
                     const char *detail) {
  if (ctx->stream_started) return;
  writeFault(ctx->chi, code, string, actor, detail);
}

// ---- the budget of unverified messages
// ---------------------------------------

// read_unverified_body's result when the budget had no room for the body.
constexpr long kNoBudget = -2;

// Reads the rest of the current message into one new buffer as
// CHI_readBody does, but refuses a body over max bytes and holds no more
// than the budget gives, waiting up to wait_s seconds for room (0: not at
// all).  wait_s is also the span of the deadline that started at
// ctx->start_time; the time spent waiting is the daemon's, not the
// peer's, so the deadline moves by it.  -1 (link, cap) or kNoBudget with
// the failure queued.
long read_unverified_body(ProducerRequestContext *ctx, size_t max, int wait_s,
                          unsigned char **data, size_t *length) {
  OpenSSLPtr<unsigned char> buffer;
  size_t used = 0;
  size_t capacity = 0;
  long total = 0;
  for (;;) {
    unsigned char *chunk = nullptr;
    size_t n = 0;
    long got = CHI_readOneChunk(ctx->chi, &chunk, &n);
    if (got < 0) return -1;
    OpenSSLPtr<unsigned char> owned(chunk);
    total += got;
    if (!chunk) break;
    if (n > max - used) {
      std::string limit =
          "unverified message over " + std::to_string(max) + " bytes";
      return KAVO_FAIL(-1, SYSerrPath(SYS_F_READ, EMSGSIZE, limit.c_str()));
    }
    int64_t before = UTIL_monotonicTime(nullptr);
    if (!RECO_chargeUnverified(ctx, used + n, wait_s)) return kNoBudget;
    int64_t waited = UTIL_monotonicTime(nullptr) - before;
    if (wait_s > 0 && waited > 0) {
      ctx->start_time += waited;
      BIO_set_dlsocket_deadline(
          ctx->dlbio, ctx->start_time + wait_s - UTIL_monotonicTime(nullptr));
    }
    // Capacity beyond the bytes held is address space, not memory: the
    // pages of a large buffer are touched only as bytes arrive.
    if (used + n + 1 > capacity) {
      size_t grown = std::min(std::max(used + n + 1, capacity * 2), max + 1);
      void *bigger = OPENSSL_realloc(buffer.get(), grown);
      if (!bigger) return KAVO_FAIL(-1, SYSerr(SYS_F_READ, ENOMEM));
      buffer.release();
      buffer.reset(static_cast<unsigned char *>(bigger));
      capacity = grown;
    }
    memcpy(buffer.get() + used, chunk, n);
    used += n;
  }
  if (!buffer) {
    buffer.reset(static_cast<unsigned char *>(OPENSSL_malloc(1)));
    if (!buffer) return KAVO_FAIL(-1, SYSerr(SYS_F_READ, ENOMEM));
  }
  buffer.get()[used] = 0;
  *data = buffer.release();
  *length = used;
  return total;
}

// The party a request's unverified bytes are charged to: the organisation
// the handshake certified, else the peer's address.
std::string budget_party(const ProducerRequestContext *ctx) {
  if (ctx->peer_dns_name) return RECO_organisationKey(ctx);
  sockaddr_storage peer = {};
  socklen_t size = sizeof peer;
  char text[INET6_ADDRSTRLEN] = "";
  if (getpeername(ctx->socket_fd, reinterpret_cast<sockaddr *>(&peer), &size) ==
      0) {
    const void *address =
        peer.ss_family == AF_INET6
            ? static_cast<const void *>(
                  &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr)
            : &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr;
    inet_ntop(peer.ss_family, address, text, sizeof text);
  }
  return std::string("a:") + text;
}

// The cap on the first message's body, by its code.
size_t first_message_max(unsigned int code) {
  switch (code) {
    case CHI_CODE_FILE_REQUEST:
      return RECO_SMALL_MESSAGE_MAX;
    case CHI_CODE_HUGE_SOAP:
      return SWA_MAX_SOAP_MESSAGE_SIZE;
    default:
      return CHI_DEFAULT_MAX_MESSAGE_SIZE;
  }
}

// Reads the code-10 header block that follows a query, under the small
// cap: the peer is not verified yet.
long read_header_block(ProducerRequestContext *ctx, unsigned int *code,
                       unsigned char **data, size_t *length) {
  CHI_setMaxMessageSize(ctx->chi, RECO_SMALL_MESSAGE_MAX);
  long n = CHI_read(ctx->chi, code, data, length);
  CHI_setMaxMessageSize(ctx->chi, CHI_DEFAULT_MAX_MESSAGE_SIZE);
  return n;
}

}  // namespace

namespace kavo::servgate {

// ---- logging ----------------------------------------------------------------

std::string RECO_organisationKey(const ProducerRequestContext *ctx) {
  return std::string("o:") + (ctx->peer_dns_name ? ctx->peer_dns_name : "");
}

const char *RECO_otherParty(ProducerRequestContext *ctx) {
  if (!ctx) return nullptr;
  if (ctx->consumer_verified && ctx->consumer) return ctx->consumer;
  return ctx->peer_dns_name;
}

void RECO_log(ProducerRequestContext *ctx, int priority, const char *fault_code,
              int name_other, int with_queue, const char *format, ...) {
  va_list args;
  va_start(args, format);
  TextPtr raw(UTIL_vsprintf(format, args));
  va_end(args);
  if (!raw) return;
  // The queue's error data can hold what a peer sent: it is filtered with
  // the text, not appended after the filter.
  TextPtr full(with_queue ? UTIL_dynwarning(raw.get(), 1) : nullptr);
  TextPtr text(SG_printable(full ? full.get() : raw.get()));
  if (!text) return;
  const char *me = fault_code ? me_of(ctx) : nullptr;
  const char *other = name_other ? RECO_otherParty(ctx) : nullptr;
  LOG_logAndAlert(priority, fault_code, 0, 0, me, other, nullptr, "%s",
                  text.get());
}

void RECO_fail(ProducerRequestContext *ctx, const char *fault_code,
               const char *fault_string, int name_other) {
  if (isShuttingDown()) return;
  RECO_log(ctx, LOG_ALERT, fault_code, name_other, 1, "%s", fault_string);
  RECO_writeErrorStack(ctx, fault_code, fault_string);
}

// ---- CHI answers
// --------------------------------------------------------------

char *makeFaultData(const char *fault_code, const char *fault_string,
                    const char *fault_actor, const char *detail,
                    size_t *length) {
  std::string_view parts[4] = {
      fault_code ? fault_code : "", fault_string ? fault_string : "",
      fault_actor ? fault_actor : "", detail ? detail : ""};
  size_t total = 3;
  for (auto p : parts) total += p.size();
  auto *data = static_cast<char *>(OPENSSL_malloc(total + 1));
  if (!data) return nullptr;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    memcpy(data + at, parts[i].data(), parts[i].size());
    at += parts[i].size();
    if (i < 3) data[at++] = '\0';
  }
  data[at] = '\0';
  if (length) *length = total;
  return data;
}

void writeFault(CHI *chi, const char *fault_code, const char *fault_string,
                const char *fault_actor, const char *detail) {
  TextPtr full_string;
  if (ERR_peek_error() != 0) {
    full_string.reset(UTIL_dynwarning(fault_string ? fault_string : "", 1));
  }
  size_t length = 0;
  TextPtr data(makeFaultData(fault_code,
                             full_string ? full_string.get() : fault_string,
                             fault_actor, detail, &length));
  if (!data) return;
  if (CHI_write(chi, CHI_CODE_ERROR_STRINGS, data.get(),
                static_cast<long>(length)) >= 0 ||
      isShuttingDown())
    return;
  // The consumer never learns why it was refused: the log must say so.
  RECO_log(nullptr, LOG_ALERT, nullptr, 0, 1,
           "RP: Cannot send fault message: %s: %s%s%s",
           fault_code ? fault_code : "", fault_string ? fault_string : "",
           detail ? " " : "", detail ? detail : "");
}

int writeResponse(CHI *chi, const SIGM *response, const HTTPHC *headers) {
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(response, &der);
  OpenSSLPtr<> owned(der);
  if (len <= 0) {
    return KAVO_FAIL(0, PRODUCERerr(PRODUCER_F_WRITE_RESPONSE,
                                    PRODUCER_R_CANNOT_ENCODE_RESPONSE));
  }
  if (CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der, len) < 0) {
    return KAVO_FAIL(0, PRODUCERerr(PRODUCER_F_WRITE_RESPONSE,
                                    PRODUCER_R_CANNOT_SEND_RESPONSE));
  }
  if (CHI_getProtocolVersion(chi) >= 3 &&
      CHI_write(chi, CHI_CODE_HTTP_HEADERS, HTTPHC_getData(headers),
                static_cast<long>(HTTPHC_getDataLen(headers))) < 0) {
    return KAVO_FAIL(0,
                     PRODUCERerr(PRODUCER_F_WRITE_RESPONSE,
                                 PRODUCER_R_CANNOT_SEND_RESPONSE_HTTP_HEADERS));
  }
  return 1;
}

int writeFullFault(CHI *chi, const SoapMessage *fault, const HTTPHC *headers) {
  KAVO_REQUIRE("writeFullFault", chi != nullptr && fault != nullptr &&
                                     fault->xml != nullptr &&
                                     headers != nullptr);
  if (CHI_write(chi, CHI_CODE_FAULT_XML, fault->xml,
                static_cast<long>(strlen(fault->xml))) < 0) {
    return LOG_lineStack(LOG_ALERT, "RP: Cannot send full fault message"), 0;
  }
  if (CHI_getProtocolVersion(chi) >= 3 &&
      CHI_write(chi, CHI_CODE_HTTP_HEADERS, HTTPHC_getData(headers),
                static_cast<long>(HTTPHC_getDataLen(headers))) < 0) {
    return LOG_lineStack(LOG_ALERT, "RP: Cannot send HTTP headers message"), 0;
  }
  return 1;
}

SIGM *readRequest(CHI *chi) {
  unsigned int code = 0;
  unsigned char *data = nullptr;
  size_t length = 0;
  if (CHI_read(chi, &code, &data, &length) < 0) {
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_READ_REQUEST,
                                          PRODUCER_R_CANNOT_READ_REQUEST));
  }
  OpenSSLPtr<> owned(data);
  if (code != CHI_CODE_SIGNED_MESSAGE) {
    return KAVO_FAIL(nullptr,
                     PRODUCERerr(PRODUCER_F_READ_REQUEST,
                                 PRODUCER_R_INVALID_RESPONSE_MESSAGE_TYPE));
  }
  SIGM *sm = SIGM_readFromDER(data, length);
  if (!sm) {
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_READ_REQUEST,
                                          PRODUCER_R_INVALID_RESPONSE));
  }
  return sm;
}

int RECO_addPeerHeaders(HTTPHC *hc, const unsigned char *data, size_t length) {
  if (length == 0) return 1;
  // The whole block must be well formed before anything of it is used.
  kavo::HttphcPtr checked(HTTPHC_new());
  if (!checked || !HTTPHC_addHeaders(checked.get(), data, length)) return 0;
  size_t pos = 0;
  const char *name = nullptr;
  const char *value = nullptr;
  while (HTTPHC_next(checked.get(), &pos, &name, &value)) {
    // The peer's headers are not signed: how the adapter reads the body
    // is decided by what we verified, never by them.
    if (!HTTPHC_isForwardable(name) || HTTPHC_isBodyHeader(name)) continue;
    if (!HTTPHC_addHeader(hc, name, value)) return 0;
  }
  return 1;
}

// ---- the context
// --------------------------------------------------------------

ProducerRequestContext *RECO_new(PODA *producer, BIO *socket_bio, BIO *dlbio,
                                 uint64_t arrival_ms) {
  auto *ctx = new (std::nothrow) ProducerRequestContext;
  if (!ctx) {
    PODA_free(producer);
    return KAVO_FAIL(
        nullptr, PRODUCERerr(PRODUCER_F_RECO_NEW, PRODUCER_R_MALLOC_FAILURE));
  }
  ctx->producer = producer;
  ctx->start_time = UTIL_monotonicTime(nullptr);
  ctx->arrival_time = arrival_ms;
  ctx->request_headers = HTTPHC_new();
  ctx->response_headers = HTTPHC_new();
  if (!ctx->request_headers || !ctx->response_headers) {
    RECO_free(ctx);
    return KAVO_FAIL(
        nullptr, PRODUCERerr(PRODUCER_F_RECO_NEW, PRODUCER_R_MALLOC_FAILURE));
  }
  BIO *ssl_bio = PODA_createSSLBIO(producer, socket_bio, &ctx->ssl_ctx);
  if (!ssl_bio) {
    RECO_free(ctx);
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_CREATE_CHI,
                                          PRODUCER_R_CANNOT_CREATE_CONNECTION));
  }
  BIO_push(dlbio, ssl_bio);
  BIO_get_fd(socket_bio, &ctx->socket_fd);
  // The peer is not authenticated until its handshake is done: the
  // caller's short deadline stays until the first message code is in
  // (RECO_readFirst).  The caller's filter carries the daemon's wake-up
  // descriptor already.
  BIO_set_dlsocket_cancel(dlbio, isShuttingDown);
  ctx->chi = CHI_init(dlbio);
  if (!ctx->chi) {
    // Give the caller its socket BIO and filter back, unlinked.
    BIO_pop(dlbio);
    BIO_pop(ssl_bio);
    BIO_free(ssl_bio);
    RECO_free(ctx);
    return KAVO_FAIL(nullptr,
                     PRODUCERerr(PRODUCER_F_CREATE_CHI,
                                 PRODUCER_R_CANNOT_INITIALIZE_PROTOCOL));
  }
  ctx->dlbio = dlbio;
  return ctx;
}

void RECO_free(ProducerRequestContext *ctx) {
  if (!ctx) return;
  // The huge answer's sender may hold the connection: it goes first.
  SWAS_free(ctx->huge_response);
  SWAR_free(ctx->huge_request);
  CHI_free(ctx->chi);
  X509_free(ctx->peer_cert);
  OPENSSL_free(ctx->peer_dns_name);
  OPENSSL_free(ctx->consumer);
  OPENSSL_free(ctx->consumer_before_transform);
  OPENSSL_free(ctx->query);
  SIGM_free(ctx->signed_request);
  SIGM_free(ctx->signed_response);
  SOAPM_free(ctx->soap_request);
  HTTPHC_free(ctx->request_headers);
  HTTPHC_free(ctx->response_headers);
  PODA_free(ctx->producer);
  RECO_releaseUnverified(ctx);
  delete ctx;
}

int RECO_wakeupFd(const ProducerRequestContext *ctx) {
  return ctx->env ? ctx->env->wake_fd : -1;
}

size_t RECO_unverifiedInUse(SG_BUDGET *budget) {
  return SG_budgetInUse(budget);
}

int RECO_chargeUnverified(ProducerRequestContext *ctx, size_t held,
                          int wait_s) {
  size_t wanted = held > RECO_UNVERIFIED_FREE ? held - RECO_UNVERIFIED_FREE : 0;
  if (wanted <= ctx->unverified.held) return 1;
  KAVO_REQUIRE("RECO_chargeUnverified", ctx->env && ctx->env->unverified);
  if (ctx->unverified.key.empty()) ctx->unverified.key = budget_party(ctx);
  return SG_budgetTake(ctx->env->unverified, &ctx->unverified, wanted,
                       RECO_wakeupFd(ctx), wait_s > 0 ? wait_s * 1000 : 0);
}

void RECO_releaseUnverified(ProducerRequestContext *ctx) {
  if (ctx->unverified.held == 0) return;
  SG_budgetRelease(ctx->env->unverified, &ctx->unverified);
}

long RECO_read(ProducerRequestContext *ctx, unsigned int *code,
               unsigned char **data, size_t *length) {
  return CHI_read(ctx->chi, code, data, length);
}

namespace {

// The fault of a consumer whose certificate could not be checked because
// the directory could not be asked.
constexpr char kDirectoryFault[] = "Server.Producer.DirectoryUnavailable";

SSL *tls_of(ProducerRequestContext *ctx) {
  SSL *ssl = nullptr;
  BIO *tls = BIO_find_type(CHI_peekBio(ctx->chi), BIO_TYPE_SSL);
  if (tls) BIO_get_ssl(tls, &ssl);
  return ssl;
}

// Reads the rest of the consumer's turn (the first message and, in
// version 3, its headers) and drops it: closing with unread data would
// reset the connection under the fault.  A stream's turn may last days:
// it is given up here, and the caller lets its rest go after the fault.
void drop_turn(ProducerRequestContext *ctx, unsigned int code) {
  if (RECO_isStream(code)) {
    CHI_endPeerTurn(ctx->chi);
    return;
  }
  unsigned char *data = nullptr;
  size_t length = 0;
  if (read_unverified_body(ctx, first_message_max(code), 0, &data, &length) < 0)
    return;
  OPENSSL_free(data);
  if (code != CHI_CODE_SIGNED_MESSAGE || CHI_getProtocolVersion(ctx->chi) < 3)
    return;
  if (read_header_block(ctx, &code, &data, &length) >= 0) OPENSSL_free(data);
}

// The handshake finished with the consumer unverified: the directory could
// not be asked about its certificate (the look-up's failure names the name
// asked).  Logged, told to the consumer, nothing served.
long refuse_unverified(ProducerRequestContext *ctx, unsigned int code) {
  UTIL_requeuePeerCheckFailure(tls_of(ctx));
  RECO_log(ctx, LOG_ALERT, kDirectoryFault, 0, 1,
           "RP: Cannot ask the directory whether the consumer certificate "
           "is valid");
  {
    // The look-up's errors wait aside for the fault while the rest of the
    // turn is read (CHI starts each message on an empty queue); a failure
    // to read it follows them, into the fault or the log line of a fault
    // that cannot be sent.
    kavo::err::SetAside lookup;
    drop_turn(ctx, code);
  }
  RECO_writeErrorStack(
      ctx, kDirectoryFault,
      "Cannot ask the directory whether the consumer certificate is valid");
  return RECO_REFUSED_UNVERIFIED;
}

// No room in the budget within the wait: the consumer is told that the
// producer is busy.  The fault is written once the rest of the consumer's
// turn is read and dropped (the protocol's writer does that, holding
// nothing), so the consumer, done writing, reads it; closing with its
// data unread would reset the connection under the fault.  The drain
// gets a deadline of its own.  A stream's turn may last days: it is
// answered at once, and the caller lets its rest go.
long refuse_busy(ProducerRequestContext *ctx, unsigned int code, long timeout) {
  BIO_set_dlsocket_deadline(ctx->dlbio, timeout);
  if (RECO_isStream(code)) CHI_endPeerTurn(ctx->chi);
  RECO_releaseUnverified(ctx);
  RECO_fail(ctx, "Server.Producer.Busy",
            "Too many unverified requests in progress; try again later", 1);
  return RECO_REFUSED_BUSY;
}

}  // namespace

int RECO_isStream(unsigned int code) {
  return code == CHI_CODE_HUGE_SOAP || code == CHI_CODE_ATTACHMENT;
}

long RECO_readFirst(ProducerRequestContext *ctx, unsigned int *code,
                    unsigned char **data, size_t *length) {
  *data = nullptr;
  *length = 0;
  long head = CHI_readCode(ctx->chi, code);
  if (head < 0) return -1;
  // Refused under the short deadline: the consumer was not verified.
  if (!UTIL_peerVerified(tls_of(ctx))) return refuse_unverified(ctx, *code);
  // A verified handshake and a message code: the consumer's time now.
  long timeout = PODA_getConsumerTimeout(ctx->producer);
  BIO_set_dlsocket_deadline(ctx->dlbio, timeout);
  BIO_set_dlsocket_timeout(ctx->dlbio, timeout);
  ctx->start_time = UTIL_monotonicTime(nullptr);
  // The handshake is done: from now on alerts may name the peer's
  // certified name (never the unverified one from the SOAP header).
  if (!ctx->peer_cert) {
    ctx->peer_cert = CHI_getPeerCert(ctx->chi);
    if (ctx->peer_cert) {
      ctx->peer_dns_name = CERT_get_dnsname(ctx->peer_cert);
      if (ctx->peer_dns_name) UTIL_strToLower(ctx->peer_dns_name);
    }
    ERR_clear_error();
  }
  // Named: no newcomer may cut the connection any more, and its places
  // before the handshake go back.
  if (ctx->unnamed && ctx->env) TDB_releaseUnnamed(ctx->env->tdb, ctx->unnamed);
  if (*code == CHI_CODE_ATTACHMENT) return head;  // refused by the caller
  long body = read_unverified_body(ctx, first_message_max(*code),
                                   static_cast<int>(timeout), data, length);
  if (body == kNoBudget) return refuse_busy(ctx, *code, timeout);
  return body < 0 ? -1 : head + body;
}

int RECO_setRequestData(ProducerRequestContext *ctx, const unsigned char *data,
                        size_t length) {
  if (CHI_getProtocolVersion(ctx->chi) >= 3) {
    unsigned int code = 0;
    unsigned char *headers = nullptr;
    size_t headers_len = 0;
    if (read_header_block(ctx, &code, &headers, &headers_len) < 0) {
      if (!isShuttingDown())
        RECO_log(ctx, LOG_ALERT, nullptr, 0, 1, "RP: Could not read request");
      return 0;
    }
    OpenSSLPtr<> owned(headers);
    if (code != CHI_CODE_HTTP_HEADERS) {
      RECO_log(ctx, LOG_ALERT, nullptr, 0, 0, "RP: Invalid request type: %d",
               static_cast<int>(code));
      return 0;
    }
    if (!RECO_addPeerHeaders(ctx->request_headers, headers, headers_len)) {
      RECO_log(ctx, LOG_ALERT, nullptr, 0, 1, "RP: Cannot add HTTP headers");
      return 0;
    }
  }
  ctx->signed_request = SIGM_readFromDER(data, length);
  if (!ctx->signed_request) {
    // Logged first: writing the answer starts on an empty queue.
    RECO_log(ctx, LOG_ALERT, nullptr, 0, 1, "RP: Could not read request");
    RECO_writeSimpleError(ctx, 400, "Cannot decode request");
    return 0;
  }
  return 1;
}

int RECO_setHugeRequestData(ProducerRequestContext *ctx, unsigned char *data,
                            size_t length) {
  BIO_set_dlsocket_deadline(ctx->dlbio, kHugeDeadline);
  ctx->huge_request = SWAR_begin(data, length, ctx->chi, 0);
  // The SOAP part is parsed: its raw bytes and their charge go back before
  // the stream, which may last days, goes on.
  OPENSSL_free(data);
  RECO_releaseUnverified(ctx);
  if (ctx->huge_request && !SWAR_finish(ctx->huge_request)) {
    SWAR_free(ctx->huge_request);
    ctx->huge_request = nullptr;
  }
  if (ctx->huge_request && CHI_getProtocolVersion(ctx->chi) >= 3) {
    unsigned int code = 0;
    unsigned char *headers = nullptr;
    size_t headers_len = 0;
    if (read_header_block(ctx, &code, &headers, &headers_len) >= 0) {
      OpenSSLPtr<> owned(headers);
      if (code != CHI_CODE_HTTP_HEADERS) {
        RECO_log(ctx, LOG_ALERT, nullptr, 0, 0, "RP: Invalid request type: %d",
                 static_cast<int>(code));
        CHI_endPeerTurn(ctx->chi);
        RECO_writeErrorStack(ctx, "Server.Producer.CannotReceive",
                             "Could not read request, invalid reqest type");
        return 0;
      }
      if (RECO_addPeerHeaders(ctx->request_headers, headers, headers_len))
        return 1;
    }
  } else if (ctx->huge_request) {
    return 1;
  }
  if (isShuttingDown()) return 0;
  RECO_log(ctx, LOG_ALERT, nullptr, 0, 1, "RP: Could not read request");
  // The consumer may be in the middle of its stream (or too slow to ever
  // end it): it is answered now, not after the rest.
  CHI_endPeerTurn(ctx->chi);
  RECO_writeErrorStack(ctx, "Server.Producer.CannotReceive",
                       "Could not read request");
  return 0;
}

SIGM *RECO_peekSignedRequest(ProducerRequestContext *ctx) {
  if (ctx->signed_request) return ctx->signed_request;
  return ctx->huge_request ? SWAR_getSignedMessage(ctx->huge_request) : nullptr;
}

SoapMessage *RECO_peekRequest(ProducerRequestContext *ctx) {
  return ctx->soap_request;
}

namespace {

// The log-and-fault pair of a verification step; nothing at shutdown.
int refuse(ProducerRequestContext *ctx, const char *log_text,
           const char *fault_code, const char *fault_string,
           const char *alert_code = nullptr, int name_other = 0) {
  if (isShuttingDown()) return 0;
  RECO_log(ctx, LOG_ALERT, alert_code, name_other, 1, "%s", log_text);
  RECO_writeErrorStack(ctx, fault_code, fault_string);
  return 0;
}

// The certificate that signed a batch-signed request: from the directory,
// by the imprint in the request, valid there, issued by one of our CAs and
// naming the same organisation as the TLS peer.
X509 *batch_signing_cert(ProducerRequestContext *ctx, const SIGM *request) {
  const char *code = "Server.Producer.NoPartnerCertificate";
  if (!ctx->peer_dns_name) {
    refuse(ctx, "RP: Cannot get consumer name from peer certificate", code,
           "Cannot get consumer name from consumer certificate");
    return nullptr;
  }
  X509StackPtr certs(DNS_getConsumerSignCertsByName(ctx->peer_dns_name));
  if (!certs || sk_X509_num(certs.get()) == 0) {
    refuse(ctx, "RP: Cannot get peer sign certificate from DNS", code,
           "Cannot get consumer sign certificate from DNS");
    return nullptr;
  }
  X509 *found =
      CERT_findByDigest(certs.get(), SIGM_peekCertificateHash(request));
  if (!found) {
    refuse(ctx, "RP: Cannot determine peer sign certificate", code,
           "Cannot determine consumer sign certificate");
    return nullptr;
  }
  int valid = DNS_certIsValid(found);
  if (valid == 0) {
    refuse(ctx, "RP: Consumer sign certificate is revoked", code,
           "Consumer sign certificate is revoked");
    return nullptr;
  }
  if (valid < 0) {
    refuse(ctx, "RP: Cannot validate consumer sign certificate", code,
           "Cannot validate consumer sign certificate");
    return nullptr;
  }
  // The directory entry alone proves nothing about who issued it.
  if (POCO_verifyPeerCert(found) != 0 ||
      !CERT_check_dnsname(found, ctx->peer_dns_name)) {
    refuse(ctx, "RP: Consumer sign certificate is not trusted", code,
           "Consumer sign certificate is not trusted");
    return nullptr;
  }
  X509_up_ref(found);
  return found;
}

int store_copy(ProducerRequestContext *ctx, char **field, const char *value) {
  *field = UTIL_strdup(value);
  if (*field) return 1;
  return refuse(ctx, "RP: Out of memory", "Server.InternalError",
                "Out of memory");
}

}  // namespace

namespace {

// The signature of the request, by the peer's certificate or the batch
// signer's; 1, or 0 after refusing.
int verify_signature(ProducerRequestContext *ctx) {
  ERR_clear_error();
  if (!ctx->peer_cert) ctx->peer_cert = CHI_getPeerCert(ctx->chi);
  if (!ctx->peer_cert) {
    return refuse(ctx, "RP: Cannot determine peer certificate",
                  "Server.Producer.NoPartnerCertificate",
                  "Cannot determine consumer certificate");
  }
  const SIGM *request = RECO_peekSignedRequest(ctx);
  KAVO_REQUIRE("RECO_verifyRequest", request != nullptr);
  kavo::X509Ptr verify_cert;
  if (SIGM_isBatchSignature(request)) {
    verify_cert.reset(batch_signing_cert(ctx, request));
    if (!verify_cert) return 0;
  } else {
    X509_up_ref(ctx->peer_cert);
    verify_cert.reset(ctx->peer_cert);
  }
  int sig = SIGM_verifySignature(request, verify_cert.get());
  if (sig < 0) {
    return refuse(ctx, "Can not verify query signature", "Server.InternalError",
                  "Can not verify query signature", "Server.InternalError");
  }
  if (sig == 0) {
    return refuse(ctx, "Received query with invalid signature",
                  "Server.Producer.InvalidSignature",
                  "Query had invalid signature",
                  "Server.Producer.InvalidSignature");
  }
  return 1;
}

// The SOAP request inside the signed one (for a streamed request, a copy
// of what the receiver parsed); 1, or 0 after refusing.
int take_soap_request(ProducerRequestContext *ctx) {
  ERR_clear_error();
  if (ctx->huge_request) {
    const SoapMessage *soap = SWAR_getSoapMessage(ctx->huge_request);
    ctx->soap_request = soap && soap->xml
                            ? SOAPM_newFromXml(soap->xml, strlen(soap->xml))
                            : nullptr;
  } else {
    ctx->soap_request = SIGM_getSoapMessage(RECO_peekSignedRequest(ctx));
  }
  if (!ctx->soap_request) {
    return refuse(ctx, "RP: Could not extract XML request from signed request",
                  "Server.Producer.InvalidQuery",
                  "Could not extract XML request from signed request",
                  "Server.Producer.InvalidQuery");
  }
  ERR_clear_error();
  if (!SOAPM_isRequest(ctx->soap_request)) {
    return refuse(ctx, "RP: Received message is not SOAP request",
                  "Client.InvalidQuery",
                  "Received message is not SOAP request");
  }
  return 1;
}

// The sender, receiver and query names of the SOAP request: the receiver
// must be this producer and the sender the peer certificate's DNS name;
// 1, or 0 after refusing.
int check_names(ProducerRequestContext *ctx) {
  if (!ctx->soap_request->sender) {
    return refuse(ctx, "RP: Failed to read sender name",
                  "Server.Producer.InvalidQuery", "Failed to read sender name");
  }
  if (!store_copy(ctx, &ctx->consumer, ctx->soap_request->sender)) return 0;
  ERR_clear_error();
  const char *receiver = ctx->soap_request->receiver;
  if (!receiver) {
    return refuse(ctx, "RP: Failed to read receiver name",
                  "Server.Producer.InvalidQuery",
                  "Failed to read receiver name");
  }
  int mine = PODA_isMyName(ctx->producer, receiver);
  if (mine < 0) {
    return refuse(ctx, "RP: Failed to check receiver name",
                  "Server.InternalError", "Failed to check receiver name");
  }
  if (mine == 0) {
    if (isShuttingDown()) return 0;
    // The consumer is not verified yet: the alert names the certified peer.
    RECO_log(ctx, LOG_ALERT, "Server.Producer.ProcessingError", 1, 0,
             "Invalid receiver name in query: %s", receiver);
    RECO_writeErrorStack(ctx, "Server.Producer.ProcessingError",
                         "Invalid receiver name in query");
    return 0;
  }
  ERR_clear_error();
  if (!ctx->soap_request->query_name) {
    return refuse(ctx, "RP: Failed to read query name",
                  "Server.Producer.InvalidQuery", "Failed to read query name");
  }
  if (!store_copy(ctx, &ctx->query, ctx->soap_request->query_name)) return 0;
  ERR_clear_error();
  if (!CERT_check_dnsname(ctx->peer_cert, ctx->consumer)) {
    return refuse(ctx, "Invalid DNS name in certificate",
                  "Server.Producer.PeerCertificate",
                  "Invalid DNS name in certificate",
                  "Server.Producer.PeerCertificate", 1);
  }
  return 1;
}

}  // namespace

int RECO_verifyRequest(ProducerRequestContext *ctx) {
  if (!verify_signature(ctx) || !take_soap_request(ctx) || !check_names(ctx))
    return 0;
  ctx->consumer_verified = 1;
  RECO_releaseUnverified(ctx);
  RECO_log(ctx, LOG_DEBUG, nullptr, 0, 0,
           "Query verified successfully: consumer_name=%s, receiver_name=%s, "
           "query_name=%s",
           ctx->consumer, ctx->soap_request->receiver, ctx->query);
  return 1;
}

namespace {
// The answer's signed message: the whole one, or the streamed answer's.
SIGM *response_sigm(ProducerRequestContext *ctx) {
  if (ctx->signed_response) return ctx->signed_response;
  return ctx->huge_response ? SWAS_getSignedMessage(ctx->huge_response)
                            : nullptr;
}
}  // namespace

int RECO_signResponse(ProducerRequestContext *ctx) {
  SIGM *response = response_sigm(ctx);
  KAVO_REQUIRE("RECO_signResponse", response != nullptr);
  if (PODA_signMessage(ctx->producer, response)) return 1;
  if (isShuttingDown()) return 0;
  RECO_log(ctx, LOG_ALERT, "Server.Producer.CannotSign", 0, 1,
           "Could not sign response");
  RECO_writeErrorStack(ctx, "Server.Producer.CannotSign",
                       "Could not sign response");
  return 0;
}

int RECO_sendResponse(ProducerRequestContext *ctx) {
  return writeResponse(ctx->chi, response_sigm(ctx), ctx->response_headers);
}

int RECO_sendSchemaFile(ProducerRequestContext *ctx, const char *file_name) {
  int64_t spent = UTIL_monotonicTime(nullptr) - ctx->start_time;
  int64_t left = PODA_getConsumerTimeout(ctx->producer) - spent;
  GET_REQUEST request;
  get_request_init(&request, file_name, left > 0 ? static_cast<int>(left) : 0);
  request.wake_fd = RECO_wakeupFd(ctx);
  int ok = 0;
  if (left <= 0) {
    // An exhausted budget is refused; a time-out of 0 or less would mean
    // no deadline at all to the download.
    SYSerrPath(SYS_F_POLL, ETIMEDOUT, "schema download");
  } else {
    ok = PODA_makeGetRequest(ctx->producer, &request);
  }
  int result = 0;
  if (!ok) {
    if (!isShuttingDown()) {
      RECO_log(ctx, LOG_ALERT, nullptr, 0, 1,
               "Cannot download schema from adapter");
      RECO_writeSimpleError(ctx, 500, "Internal error");
    }
  } else if (request.status != 200) {
    RECO_writeSimpleError(ctx, static_cast<unsigned>(request.status),
                          request.reason_phrase ? request.reason_phrase : "");
    result = 1;
  } else if (CHI_write(ctx->chi, CHI_CODE_FILE_ANSWER, request.data,
                       static_cast<long>(request.data_len)) < 0) {
    if (!isShuttingDown())
      RECO_log(ctx, LOG_ALERT, nullptr, 0, 1, "RP: Could not write response");
  } else {
    result = 1;
  }
  get_request_free(&request);
  return result;
}

void RECO_writeSimpleError(ProducerRequestContext *ctx, unsigned int status,
                           const char *text) {
  std::string_view said = text ? text : "";
  std::vector<unsigned char> data(said.size() + 4);
  kavo::Writer w(data.data(), data.size());
  if (!w.put_u32(status) || !w.put_bytes(said)) return;
  if (CHI_write(ctx->chi, CHI_CODE_END_OR_ERROR, data.data(),
                static_cast<long>(data.size())) >= 0 ||
      isShuttingDown())
    return;
  RECO_log(ctx, LOG_ALERT, nullptr, 0, 1,
           "RP: Cannot send error message: %u %s", status, text ? text : "");
}

void RECO_writeErrorStack(ProducerRequestContext *ctx, const char *fault_code,
                          const char *fault_string) {
  TextPtr actor(FAULT_getActor());
  TextPtr detail(FAULT_getDetail());
  // The queue travels in the actor and the detail.
  ERR_clear_error();
  write_fault_now(ctx, fault_code, fault_string, actor.get(), detail.get());
}

void RECO_sendQueryInfo(ProducerRequestContext *ctx) {
  const SoapMessage *m = ctx->soap_request;
  if (!m || !m->user_id || !m->query_id || !m->query_name || !ctx->consumer) {
    LOG_line(LOG_WARNING,
             "SOAP message does not have query name, user id or query id, "
             "not sending to monitoring station");
    return;
  }
  sendQueryInfo(MOPO_peekPushrelaySocket(), ctx->consumer, m->query_name, 0,
                m->query_id, m->user_id, ctx->arrival_time, ctx->end_time);
}

void RECO_setTimes(ProducerRequestContext *ctx, uint64_t arrival,
                   uint64_t end) {
  ctx->arrival_time = arrival;
  ctx->end_time = end;
}

uint64_t RECO_getArrivalTime(ProducerRequestContext *ctx) {
  return ctx->arrival_time;
}

uint64_t RECO_getEndTime(ProducerRequestContext *ctx) { return ctx->end_time; }

}  // namespace kavo::servgate
