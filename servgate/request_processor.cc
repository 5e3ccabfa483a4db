#include "servgate/request_processor.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/dynwarning.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/disk_free.h"
#include "servgate/acl_sync.h"
#include "servgate/intake.h"
#include "servgate/producer_config.h"
#include "servgate/request_context.h"
#include "servgate/response.h"
#include "servgate/servgate_err.h"

using namespace kavo::servgate;

namespace {

using TextPtr = kavo::OpenSSLPtr<char>;

// Logs a line of the connection before the request context exists.
void rp_log(const char *me, const char *fault_code, bool with_queue,
            const char *format, const char *arg = nullptr) {
  TextPtr raw(UTIL_sprintf(format, arg ? arg : ""));
  if (!raw) return;
  // Names and error data may come from the peer: the whole line is
  // filtered, queue included.
  TextPtr full(with_queue ? UTIL_dynwarning(raw.get(), 1) : nullptr);
  TextPtr text(SG_printable(full ? full.get() : raw.get()));
  if (!text) return;
  LOG_logAndAlert(LOG_ALERT, fault_code, 0, 0, me, nullptr, nullptr, "%s",
                  text.get());
}

bool oldest_error_is_reason(int reason) {
  unsigned long e = ERR_peek_error();
  return e != 0 && ERR_GET_REASON(e) == reason &&
         ERR_GET_LIB(e) == ERRLIB_number(&UTIL_error_library);
}

// Reads the producer name (lower case) or logs why not; empty on failure.
bool read_preamble(BIO *dlbio, char name[CHI_PREAMBLE_NAME_LEN + 1]) {
  int n = BIO_read(dlbio, name, CHI_PREAMBLE_NAME_LEN);
  if (n == CHI_PREAMBLE_NAME_LEN) {
    name[CHI_PREAMBLE_NAME_LEN] = '\0';
    UTIL_strToLower(name);
    return true;
  }
  // A peer that closes before naming a producer is no event.
  if (!oldest_error_is_reason(UTIL_R_BIO_SOCKET_CLOSED) && !isShuttingDown()) {
    if (oldest_error_is_reason(UTIL_R_OPERATION_TIMEOUT) ||
        oldest_error_is_reason(UTIL_R_TOTAL_TIMEOUT)) {
      rp_log(nullptr, nullptr, true, "RP: Timeout reading producer name");
    } else {
      rp_log(nullptr, nullptr, true, "RP: Could not read producer name");
    }
  }
  return false;
}

// An accepted connection before its request context exists: the socket
// BIO and the deadline filter that the context takes over.
struct Connection {
  kavo::BioPtr socket_bio;
  kavo::Ptr<BIO, BIO_free> dlbio;
};

// The socket BIO (non-blocking) and its deadline filter; false after
// logging (the socket is closed in every case).
bool open_connection(const SG_REQUEST_ENV *env, int socket, Connection *c) {
  c->socket_bio.reset(BIO_new_socket(socket, BIO_CLOSE));
  if (!c->socket_bio) {
    rp_log(nullptr, nullptr, true, "RP: Could not create BIO for socket");
    close(socket);
    OPENSSL_thread_stop();
    return false;
  }
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
    rp_log(nullptr, nullptr, true, "RP: Could not set socket nonblocking");
    return false;
  }
  c->dlbio.reset(BIO_new(BIO_s_dlsocket()));
  if (!c->dlbio) {
    rp_log(nullptr, nullptr, true, "RP: Could not create BIO for dlsocket");
    return false;
  }
  // The peer is not authenticated yet: it gets a short time to name the
  // producer, then (once named) the handshake's bound, not the query's
  // whole budget (RECO_readFirst sets that).
  BIO_set_dlsocket_deadline(c->dlbio.get(), SG_PREAMBLE_TIMEOUT);
  BIO_set_dlsocket_timeout(c->dlbio.get(), SG_PREAMBLE_TIMEOUT);
  BIO_set_dlsocket_cancel(c->dlbio.get(), isShuttingDown);
  BIO_set_dlsocket_wakeup(c->dlbio.get(), env->wake_fd);
  return true;
}

// The producer name of the preamble, read through the filter.
bool read_name(Connection *c, char name[CHI_PREAMBLE_NAME_LEN + 1]) {
  ERR_clear_error();
  BIO_push(c->dlbio.get(), c->socket_bio.get());
  bool have_name = read_preamble(c->dlbio.get(), name);
  BIO_pop(c->dlbio.get());
  return have_name;
}

// Answers the preamble: the named producer's record (a reference) after
// "accepted", or null after "no such producer" or "faulty configuration"
// or a failed answer.
PODA *answer_preamble(const SG_REQUEST_ENV *env, Connection *c,
                      const char *name) {
  ERR_clear_error();
  kavo::Ptr<PODA, PODA_free> producer(POCO_getProducer(env->poco, name));
  if (!producer) {
    if (isShuttingDown()) return nullptr;
    unsigned char answer;
    TextPtr shown(SG_printable(name));
    PRODUCERerr(PRODUCER_F_DOHANDSHAKE, PRODUCER_R_INVALID_PRODUCER);
    ERR_add_error_data(1, shown ? shown.get() : "");
    if (POCO_isIgnoredProducer(env->poco, name)) {
      rp_log(nullptr, nullptr, true,
             "RP: Ignored producer due to faulty configuration");
      answer = CHI_PREAMBLE_IGNORED;
    } else {
      rp_log(nullptr, nullptr, true, "RP: Invalid producer name in request");
      answer = CHI_PREAMBLE_UNKNOWN;
    }
    ERR_clear_error();
    sendProducerMessage(c->socket_bio.get(), c->dlbio.get(), answer);
    return nullptr;
  }
  if (!sendProducerMessage(c->socket_bio.get(), c->dlbio.get(),
                           CHI_PREAMBLE_OK)) {
    if (!isShuttingDown())
      rp_log(PODA_peekMyName(producer.get()), nullptr, true,
             "RP: Cannot send \"producer name OK\" message");
    return nullptr;
  }
  return producer.release();
}

// A query's thread in its producer's share (TDB_shareTake), given back when
// the query ends.
class ProducerShare {
 public:
  ProducerShare(TDB *tdb, PODA *producer)
      : tdb_(tdb),
        key_(std::string("p:") + PODA_peekMyName(producer)),
        taken_(TDB_shareTake(tdb, key_.c_str()) == 1) {}
  ~ProducerShare() {
    if (taken_) TDB_shareRelease(tdb_, key_.c_str());
  }
  ProducerShare(const ProducerShare &) = delete;
  ProducerShare &operator=(const ProducerShare &) = delete;
  bool taken() const { return taken_; }

 private:
  TDB *tdb_;
  std::string key_;
  bool taken_;
};

// The rate floor's window for a streamed request: the producer's consumer
// time-out, the longest single wait the stream is allowed.
long floor_window(ProducerRequestContext *ctx) {
  return std::max(1, PODA_getConsumerTimeout(ctx->producer));
}

// The lingering close of a refused or cut stream, whose fault is written:
// no more writes, then the raw bytes the peer still sends are dropped, so
// that closing with them unread does not reset the connection before the
// peer has read the fault.  It ends when the peer closes, falls below the
// rate floor or SG_LINGER_SECONDS pass, whichever comes first; it never
// inherits the stream's long deadline.
void linger(ProducerRequestContext *ctx) {
  int fd = ctx->socket_fd;
  if (fd < 0 || isShuttingDown() || shutdown(fd, SHUT_WR) != 0) return;
  // Below TLS: what is dropped is never decrypted.
  kavo::Ptr<BIO, BIO_free> raw(BIO_new_socket(fd, BIO_NOCLOSE));
  kavo::Ptr<BIO, BIO_free> filter(BIO_new(BIO_s_dlsocket()));
  if (!raw || !filter) return;
  BIO_set_dlsocket_deadline(filter.get(), SG_LINGER_SECONDS);
  BIO_set_dlsocket_cancel(filter.get(), isShuttingDown);
  BIO_set_dlsocket_wakeup(filter.get(), RECO_wakeupFd(ctx));
  DLSOCKET_MIN_RATE floor = {
      SG_STREAM_MIN_RATE, std::min<long>(floor_window(ctx), SG_LINGER_SECONDS),
      0};
  BIO_set_dlsocket_min_rate(filter.get(), &floor);
  BIO_push(filter.get(), raw.get());
  char sink[16384];
  DLSOCKET_SPAN span = {sink, 1, static_cast<int>(sizeof sink)};
  while (BIO_dlsocket_read_span(filter.get(), &span) > 0) {
  }
  BIO_pop(filter.get());
  ERR_clear_error();
}

// A connection's places once its handshake names the peer: the places it
// held until then go back, and it counts against the organisation its
// certificate names (and, for a streamed request, that organisation's
// streams); everything is given back when the connection ends.
class PeerShares {
 public:
  PeerShares(ProducerRequestContext *ctx, SG_UNNAMED *unnamed,
             unsigned int code)
      : ctx_(ctx),
        unnamed_(unnamed),
        org_(RECO_organisationKey(ctx)),
        streaming_(code == CHI_CODE_HUGE_SOAP) {}
  ~PeerShares() { give_back(); }
  PeerShares(const PeerShares &) = delete;
  PeerShares &operator=(const PeerShares &) = delete;

  // The organisation's share; false after the busy fault.
  bool name_peer() {
    if (!ctx_->env) return true;  // unit tests run without a daemon
    TDB *tdb = ctx_->env->tdb;
    if (!TDB_shareTake(tdb, org_.c_str()))
      return busy("Too many requests of this organisation in progress");
    org_taken_ = true;
    if (unnamed_) TDB_releaseUnnamed(tdb, unnamed_);
    return true;
  }
  // One of the organisation's streams; false after the busy fault.
  bool take_stream() {
    if (!ctx_->env) return true;
    if (!TDB_shareTakeWithin(ctx_->env->tdb, stream_key().c_str(),
                             SG_ORG_STREAMS))
      return busy(
          "Too many streamed requests of this organisation in "
          "progress");
    stream_taken_ = true;
    return true;
  }
  // Every place the connection holds, given back (once).
  void give_back() {
    if (!ctx_->env) return;
    TDB *tdb = ctx_->env->tdb;
    if (org_taken_) TDB_shareRelease(tdb, org_.c_str());
    if (stream_taken_) TDB_shareRelease(tdb, stream_key().c_str());
    if (unnamed_) TDB_releaseUnnamed(tdb, unnamed_);
    org_taken_ = stream_taken_ = false;
    RECO_releaseUnverified(ctx_);
  }

 private:
  std::string stream_key() const { return "s:" + org_.substr(2); }
  bool busy(const char *text) {
    ERR_clear_error();
    // A streamed request is refused before its stream is read: the answer
    // goes out now, not after the rest of the stream.
    if (streaming_) CHI_endPeerTurn(ctx_->chi);
    RECO_fail(ctx_, "Server.Producer.Busy", text, 1);
    return false;
  }

  ProducerRequestContext *ctx_;
  SG_UNNAMED *unnamed_;
  std::string org_;
  bool streaming_;
  bool org_taken_ = false;
  bool stream_taken_ = false;
};

// Reads a streamed request (its SOAP part, data, handed over) under the
// rate floor; a failure is answered by RECO_setHugeRequestData.
bool read_stream(ProducerRequestContext *ctx, unsigned char *data,
                 size_t length) {
  DLSOCKET_MIN_RATE floor = {SG_STREAM_MIN_RATE, floor_window(ctx),
                             SG_STREAM_RATE_GRACE};
  BIO_set_dlsocket_min_rate(ctx->dlbio, &floor);
  bool ok = RECO_setHugeRequestData(ctx, data, length) == 1;
  BIO_set_dlsocket_min_rate(ctx->dlbio, nullptr);
  return ok;
}

// Every refusal and cut of a stream ends one way: its turn ended and its
// fault written (by the refusal), its places given back, its rest read
// and dropped for a bounded time.
void let_stream_go(ProducerRequestContext *ctx, PeerShares *shares) {
  shares->give_back();
  linger(ctx);
}

// A query whose request is in: its producer's share, the disk space for
// its log record, verification, the adapter's answer, the answer to the
// consumer and the report to the monitoring station.
void serve_query(ProducerRequestContext *ctx) {
  ERR_clear_error();
  // A producer whose adapter hangs keeps only its share of the threads:
  // the queries to the others go on.
  ProducerShare share(ctx->env->tdb, ctx->producer);
  if (!share.taken()) {
    RECO_fail(ctx, "Server.Producer.Busy",
              "Too many queries to this producer in progress", 1);
    return;
  }
  ERR_clear_error();
  int space = freeSpaceAvailable();
  if (space < 0) {
    RECO_fail(ctx, "Server.InternalError",
              "Could not determine available disk space", 0);
    return;
  }
  if (space == 0) {
    RECO_fail(ctx, "Server.Producer.NoDiskSpace",
              "There is not enough disk space for logging this query", 0);
    return;
  }
  if (isShuttingDown()) return;
  ERR_clear_error();
  if (!RECO_verifyRequest(ctx) || isShuttingDown()) return;
  if (!RECO_processRequest(ctx) || isShuttingDown()) {
    if (ctx->arrival_time == 0 && ctx->end_time == 0) RECO_sendQueryInfo(ctx);
    return;
  }
  if (RECO_sendResponse(ctx) && !isShuttingDown()) {
    RECO_setTimes(ctx, ctx->arrival_time, SG_nowMillis());
    RECO_sendQueryInfo(ctx);
    ERR_clear_error();
  }
}

// Serves the first message of an accepted connection: a query (whole or
// streamed) goes on to serve_query, a download or an ACL synchronisation
// is answered here.  Each counts against its organisation once the turn
// that the peer has sent so far is read.
void serve(ProducerRequestContext *ctx, SG_UNNAMED *unnamed) {
  ERR_clear_error();
  unsigned int code = 0;
  unsigned char *data = nullptr;
  size_t length = 0;
  long first = RECO_readFirst(ctx, &code, &data, &length);
  if (first < 0) {
    // A newcomer took its place: no fault of the daemon's to alert about.
    if (unnamed && ctx->env && TDB_unnamedWasCut(ctx->env->tdb, unnamed)) {
      RECO_log(ctx, LOG_INFO, nullptr, 0, 0,
               "RP: Handshake cut: its place went to another client");
      return;
    }
    bool refused =
        first == RECO_REFUSED_UNVERIFIED || first == RECO_REFUSED_BUSY;
    if (!refused && !isShuttingDown())
      RECO_log(ctx, LOG_ALERT, "Server.Producer.CannotReceive", 0, 1,
               "RP: Could not read request");
    if (refused && RECO_isStream(code)) {
      PeerShares shares(ctx, unnamed, code);
      let_stream_go(ctx, &shares);
    }
    return;
  }
  kavo::OpenSSLPtr<> owned(data);
  ERR_clear_error();
  PeerShares shares(ctx, unnamed, code);
  switch (code) {
    case CHI_CODE_SIGNED_MESSAGE:
      if (RECO_setRequestData(ctx, data, length) && shares.name_peer())
        serve_query(ctx);
      return;
    case CHI_CODE_HUGE_SOAP:
      // Refused before the stream is read: the peer is still sending.
      if (!shares.name_peer() || !shares.take_stream()) {
        owned.reset();
        let_stream_go(ctx, &shares);
        return;
      }
      if (read_stream(ctx, owned.release(), length))
        serve_query(ctx);
      else
        let_stream_go(ctx, &shares);
      return;
    case CHI_CODE_FILE_REQUEST:
      // The body carries a NUL after its length: a text of its own.
      if (shares.name_peer())
        RECO_sendSchemaFile(ctx, reinterpret_cast<const char *>(data));
      return;
    case CHI_CODE_ACL_SYNC:
      if (shares.name_peer()) RECO_syncAcl(ctx, data, length);
      return;
    default:
      // An attachment without its SOAP part is a stream all the same.
      if (RECO_isStream(code)) CHI_endPeerTurn(ctx->chi);
      RECO_writeSimpleError(ctx, 400, "Invalid request type");
      RECO_log(ctx, LOG_ALERT, "Server.Producer.CannotReceive", 0, 0,
               "RP: Invalid request type: %d", static_cast<int>(code));
      if (RECO_isStream(code)) let_stream_go(ctx, &shares);
      return;
  }
}

}  // namespace

extern "C" {

int sendProducerMessage(BIO *socket_bio, BIO *dlbio, unsigned char answer) {
  BIO *chain = BIO_push(dlbio, socket_bio);
  if (!chain) {
    rp_log(nullptr, nullptr, true, "RP: Could not push BIO for write socket");
    return 0;
  }
  int ok = BIO_write(dlbio, &answer, 1) == 1;
  if (!ok && !isShuttingDown())
    rp_log(nullptr, nullptr, true, "RP: Error sending initial response");
  BIO_pop(dlbio);
  return ok ? 1 : 0;
}

void requestProcessor(const SG_REQUEST_ENV *env, int socket,
                      uint64_t arrival_ms, SG_UNNAMED *unnamed) {
  ERR_clear_error();
  Connection c;
  if (!open_connection(env, socket, &c)) return;
  char name[CHI_PREAMBLE_NAME_LEN + 1];
  if (!read_name(&c, name)) return;
  kavo::Ptr<PODA, PODA_free> producer(answer_preamble(env, &c, name));
  if (!producer) return;
  // The handshake's own bound: each side may look the other's certificate
  // up in the directory, and a resolver waits 5 s before it asks again.
  long bound = SG_HANDSHAKE_TIMEOUT;
  int consumer_timeout = PODA_getConsumerTimeout(producer.get());
  if (consumer_timeout > 0) bound = std::min<long>(bound, consumer_timeout);
  BIO_set_dlsocket_deadline(c.dlbio.get(), bound);
  BIO_set_dlsocket_timeout(c.dlbio.get(), bound);
  ERR_clear_error();
  ProducerRequestContext *ctx = RECO_new(
      PODA_ref(producer.get()), c.socket_bio.get(), c.dlbio.get(), arrival_ms);
  if (!ctx) {
    if (!isShuttingDown())
      rp_log(PODA_peekMyName(producer.get()), "Server.InternalError", true,
             "RP: Cannot initialize request processing data");
    return;
  }
  // The context owns the chain now.
  c.socket_bio.release();
  c.dlbio.release();
  ctx->env = env;
  ctx->unnamed = unnamed;
  serve(ctx, unnamed);
  RECO_free(ctx);
  ERR_clear_error();
}

}  // extern "C"
