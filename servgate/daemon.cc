#include "servgate/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <new>

#include "core/dynwarning.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/monitormessage.h"
#include "core/mopo_config.h"
#include "core/ptr.h"
#include "core/unix_proto.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/startup.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/th-lock.h"
#include "servgate/antidos.h"
#include "servgate/producer_config.h"
#include "servgate/request_processor.h"
#include "servgate/servgate_err.h"

namespace kavo::servgate {

namespace {

constexpr const char *kPidFile = "/var/run/servgate.pid";
// Seconds the ordered stop waits for request threads to end once every
// wait of theirs has been woken.
constexpr int kDrainSeconds = 30;
// The last grace the failed-drain line announces.
constexpr int kDrainGraceSeconds = 2;
// Descriptors the AntiDOS manager keeps free for the request threads.
constexpr int kFreeDescriptorReserve = 650;
// How long the acceptor pauses after a connection it could not take in, so
// that a flood of failures costs little CPU and the daemon keeps serving.
constexpr int kAcceptBackoffMs = 100;
// Seconds between two reports of the waiting connections.
constexpr int64_t kReportSeconds = 90;
// A hang: request threads run, none started or ended for this long, and
// the CPU has not been idle for kHangBusySeconds.
constexpr int64_t kHangQuietSeconds = 60;
constexpr int64_t kHangBusySeconds = 40;

int64_t now_seconds() { return UTIL_monotonicTime(nullptr); }

// One request thread's start: what it serves and the places it holds
// until its peer is named.
struct ConnectionRecord {
  SG_REQUEST_ENV env;
  int socket;
  uint64_t arrival_ms;
  TDB_ThreadId id;
  SG_UNNAMED unnamed;
};

void *serve_connection(void *arg) {
  auto *record = static_cast<ConnectionRecord *>(arg);
  requestProcessor(&record->env, record->socket, record->arrival_ms,
                   &record->unnamed);
  TDB_releaseUnnamed(record->env.tdb, &record->unnamed);
  // OpenSSL's state of this thread goes first: once the database is empty
  // the process may end, and OpenSSL's own clean-up with it, while a
  // detached thread would still be inside OpenSSL.
  OPENSSL_thread_stop();
  TDB *tdb = record->env.tdb;
  TDB_ThreadId id = record->id;
  delete record;
  // The last touch of the daemon's objects: the ordered stop may free them
  // as soon as the database is empty.
  TDB_removeThread(tdb, id);
  return nullptr;
}

// The share key of a connection's client address ("a:" and the dotted
// form) and the address itself; an empty key when it has none.
void address_key(int socket, char (&key)[24], uint32_t *ip) {
  struct sockaddr_in peer;
  socklen_t len = sizeof peer;
  key[0] = '\0';
  *ip = 0;
  if (getpeername(socket, reinterpret_cast<struct sockaddr *>(&peer), &len) !=
          0 ||
      len < sizeof peer || peer.sin_family != AF_INET)
    return;
  char dotted[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted)) return;
  snprintf(key, 24, "a:%s", dotted);
  *ip = peer.sin_addr.s_addr;
}

}  // namespace

Daemon::~Daemon() { free_shared(); }

// ---- start-up ---------------------------------------------------------------

bool Daemon::start(const sigset_t &blocked) {
  // Every thread inherits this mask: SIGHUP, SIGINT and SIGTERM reach the
  // process only through the main thread's sigwait, and SIGPIPE never ends
  // it (a write to a closed peer fails with EPIPE instead).
  int err = pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  if (err != 0) {
    return LOG_line(LOG_ALERT, "pthread_sigmask() failed: %s",
                    kavo::err::system_text(err).c_str()),
           false;
  }
  ERR_clear_error();
  if (!daemon_create_pid_file(
          kPidFile, [](const char *text) { LOG_lineStack(LOG_ALERT, text); }))
    return false;
  // The main thread turns the signals into these events itself.
  if (!events_.open(false)) {
    return LOG_lineStack(LOG_ALERT, "MAIN: Cannot create wake-up descriptor"),
           false;
  }
  env_.wake_fd = events_.stop_fd();
  if (!create_shared()) return false;
  // A port that cannot be bound ends the start-up here, with its error.
  listener_.reset(SG_openListener(SG_PORT));
  if (!listener_) return false;
  return start_threads();
}

bool Daemon::create_shared() {
  env_.ados = ADOS_new(ADOS_LIST_FIELD, kFreeDescriptorReserve, isShuttingDown);
  if (!env_.ados) {
    return LOG_lineStack(LOG_ALERT, "MAIN: Failed to create AntiDOS manager"),
           false;
  }
  env_.tdb = TDB_new(SG_THREAD_LIMIT, isShuttingDown);
  if (!env_.tdb) {
    return LOG_lineStack(LOG_ALERT, "MAIN: Failed to create thread database"),
           false;
  }
  // The slot's copy, wiped as soon as the configuration is read.
  kavo::SecretStr password(UTIL_globalStringRead());
  if (!password) {
    return LOG_lineStack(LOG_ALERT, "MAIN: Master password not entered"), false;
  }
  const char *root = KTREE_rootDir();
  env_.poco = root ? POCO_new(root, password.get()) : nullptr;
  if (!env_.poco) {
    return LOG_lineStack(LOG_ALERT, "MAIN: Failed to open configuration"),
           false;
  }
  idle_ = IDLE_new(isShuttingDown);
  if (!idle_) {
    return LOG_lineStack(LOG_ALERT, "MAIN: Failed to create idle information"),
           false;
  }
  return true;
}

void *Daemon::thread_entry(void *arg) {
  auto *t = static_cast<ServiceThread *>(arg);
  (t->owner->*t->body)();
  ERR_clear_error();
  OPENSSL_thread_stop();
  return nullptr;
}

bool Daemon::start_threads() {
  for (ServiceThread &t : threads_) {
    int err = pthread_create(&t.id, nullptr, thread_entry, &t);
    if (err != 0) {
      LOG_line(LOG_ALERT, "MAIN: Cannot start %s: %s.", t.name,
               kavo::err::system_text(err).c_str());
      if (!stop_threads()) exit_leaving_threads(1);
      return false;
    }
    t.started = true;
  }
  return true;
}

// ---- the signal loop --------------------------------------------------------

int Daemon::run_signal_loop(const sigset_t &blocked) {
  for (;;) {
    int sig = 0;
    if (sigwait(&blocked, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) return finish();
    if (sig == SIGHUP && !reload()) {
      if (!stop_threads()) exit_leaving_threads(1);
      return abnormal_end();
    }
  }
}

bool Daemon::reload() {
  LOG_line(LOG_INFO, "Re-reading configuration.");
  if (!ADOS_refresh(env_.ados, ADOS_LIST_FIELD)) {
    return LOG_lineStack(LOG_ALERT, "Cannot refresh AntiDOS list"), false;
  }
  kavo::SecretStr password(UTIL_globalStringRead());
  if (!password) {
    return LOG_lineStack(LOG_ALERT, "Master password not entered"), false;
  }
  const char *root = KTREE_rootDir();
  if (!POCO_refresh(env_.poco, root, password.get())) {
    return LOG_lineStack(LOG_ALERT, "Cannot refresh producer configuration"),
           false;
  }
  return true;
}

// ---- the ordered stop -------------------------------------------------------

void Daemon::begin_stop() {
  setShuttingDown();
  events_.stop();
  if (env_.tdb) TDB_interruptWaitingOperation(env_.tdb);
  if (idle_) IDLE_interruptWaitingOperation(idle_);
}

void Daemon::join(ServiceThread &t, const char *before, const char *after) {
  if (!t.started) return;
  LOG_line(LOG_DEBUG, "%s", before);
  pthread_join(t.id, nullptr);
  t.started = false;
  LOG_line(LOG_DEBUG, "%s", after);
}

// Returns true when every request thread ended; false when some still run
// (then nothing they use may be freed).
bool Daemon::stop_threads() {
  begin_stop();
  LOG_line(LOG_DEBUG, "MAIN: Beginning shutdown.");
  join(threads_[0], "MAIN: Shutting down connection acceptor.",
       "MAIN: Connection acceptor shutdown successful.");
  if (env_.ados) ADOS_interruptWaitingOperation(env_.ados);
  if (idle_) IDLE_interruptWaitingOperation(idle_);
  join(threads_[1], "MAIN: Shutting down thread manager.",
       "MAIN: thread manager shutdown successful.");
  join(threads_[2], "MAIN: Shutting down idle manager.",
       "MAIN: idle manager shutdown successful.");
  join(threads_[3], "MAIN: Shutting down statistics reporter.",
       "MAIN: statistics reporter shutdown successful.");
  if (!env_.tdb) return true;
  LOG_line(LOG_DEBUG, "MAIN: Shutting down %d request processor threads.",
           TDB_count(env_.tdb));
  // Every wait of theirs already ended through the wake-up descriptor.
  if (TDB_waitUntilEmpty(env_.tdb, kDrainSeconds)) {
    return LOG_line(LOG_DEBUG,
                    "MAIN: All request processor threads successfully closed."),
           true;
  }
  LOG_lineStack(LOG_WARNING,
                "MAIN: Waiting for request processor threads failed. Giving "
                "them 2 seconds to finish");
  return TDB_waitUntilEmpty(env_.tdb, kDrainGraceSeconds) != 0;
}

void Daemon::free_shared() {
  ADOS_free(env_.ados);
  env_.ados = nullptr;
  TDB_free(env_.tdb);
  env_.tdb = nullptr;
  POCO_free(env_.poco);
  env_.poco = nullptr;
  IDLE_free(idle_);
  idle_ = nullptr;
}

// Request threads may still be inside OpenSSL or hold shared objects: no
// destructor or exit handler may run under them.
void Daemon::exit_leaving_threads(int status) {
  if (status != 0)
    daemon_abnormal_pause(options_.exit_sleep);
  else
    LOG_line(LOG_INFO, "Finished");
  UTIL_pidFileRemove();
  _exit(status);
}

int Daemon::finish() {
  if (!stop_threads()) exit_leaving_threads(0);
  free_shared();
  LOG_line(LOG_INFO, "Finished");
  return 0;
}

int Daemon::abnormal_end() {
  free_shared();
  daemon_abnormal_pause(options_.exit_sleep);
  return 1;
}

void Daemon::request_stop() { kill(getpid(), SIGTERM); }

void Daemon::pause_ms(int ms) {
  struct pollfd p = {events_.stop_fd(), POLLIN, 0};
  poll(&p, 1, ms);
}

// ---- connection acceptor ----------------------------------------------------

void Daemon::accept_connections() {
  while (!isShuttingDown()) {
    int ready =
        UTIL_pollOne(listener_.get(), POLLIN, events_.stop_fd(), 1000, nullptr);
    if (ready == UTIL_POLL_FAILED) {
      LOG_line(LOG_WARNING, "CA: Failed to accept connection: %s.",
               kavo::err::system_text(errno).c_str());
      ERR_clear_error();
      pause_ms(kAcceptBackoffMs);
      continue;
    }
    if (isShuttingDown()) break;
    if (ready != UTIL_POLL_READY) continue;
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    Fd s(accept4(listener_.get(), reinterpret_cast<struct sockaddr *>(&peer),
                 &peer_len, SOCK_CLOEXEC));
    if (!s) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        LOG_line(LOG_WARNING, "CA: Failed to accept connection: %s.",
                 kavo::err::system_text(errno).c_str());
        // Out of descriptors or memory: give the request threads time to
        // free some instead of spinning on the same failure.
        pause_ms(kAcceptBackoffMs);
      }
      continue;
    }
    ERR_clear_error();
    if (!UTIL_prepareSocket(s.get()) || !UTIL_prepareTCPSocket(s.get())) {
      LOG_lineStack(LOG_WARNING, "CA: Failed to prepare socket.\n");
      ERR_clear_error();
      pause_ms(kAcceptBackoffMs);
      continue;  // s closes the one connection; the daemon goes on
    }
    bool has_ip = peer_len >= sizeof peer && peer.sin_family == AF_INET;
    if (has_ip) {
      char dotted[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
      LOG_line(LOG_DEBUG, "CA: Received new connection from %s.", dotted);
    } else {
      LOG_line(LOG_DEBUG, "CA: Received new connection.");
    }
    uint32_t ip = has_ip ? peer.sin_addr.s_addr : 0;
    if (!ADOS_addConnection(env_.ados, s.get(), ip, SG_nowMillis())) {
      LOG_lineStack(LOG_WARNING,
                    "CA: Failed to add connection to waiting list.");
      ERR_clear_error();
      pause_ms(kAcceptBackoffMs);
      continue;  // s closes it: the manager did not take it
    }
    s.release();  // the manager owns it now (and may have closed it)
  }
  LOG_line(LOG_DEBUG, "CA: shutting down.");
  if (!isShuttingDown()) request_stop();
}

// ---- thread manager ---------------------------------------------------------

// Puts a connection that found no unnamed place (its own address holds
// the most) back behind the other clients' waiting connections; true when
// the manager took it back.
bool Daemon::defer_connection(Fd &socket, uint32_t ip, uint64_t arrival) {
  ERR_clear_error();
  if (!ADOS_addConnection(env_.ados, socket.get(), ip, arrival)) {
    LOG_lineStack(LOG_WARNING,
                  "TM: Cannot put connection back in waiting list");
    ERR_clear_error();
    return false;  // socket closes it
  }
  socket.release();
  return true;
}

// Once every waiting connection has been put back in a row, all belong to
// addresses that hold the most places: the manager waits for a thread to end
// (or a new client) before it looks again.
void Daemon::pace_deferrals() {
  int waiting = 0;
  ADOS_getConnectionCount(env_.ados, &waiting);
  ERR_clear_error();
  if (++deferred_ > waiting) {
    TDB_waitForChange(env_.tdb, 100);
    deferred_ = 0;
  }
}

// Registers and starts the request thread of a socket; false when the
// thread manager must end.  unnamed: the places taken (given back here on
// failure, else by the thread).
bool Daemon::start_request_thread(Fd &socket, uint64_t arrival,
                                  SG_UNNAMED &unnamed) {
  auto *record = new (std::nothrow)
      ConnectionRecord{env_, socket.get(), arrival, next_thread_id_++, unnamed};
  if (!record) {
    TDB_releaseUnnamed(env_.tdb, &unnamed);
    LOG_line(LOG_ALERT, "TM: Out of memory");
    return false;
  }
  // Registered before it starts: a thread the shutdown cannot count is
  // never started.
  if (!TDB_addThread(env_.tdb, record->id)) {
    LOG_lineStack(LOG_ALERT, "TM: Cannot register request processor thread");
    ERR_clear_error();
    TDB_releaseUnnamed(env_.tdb, &unnamed);
    delete record;
    return true;  // socket closes the connection
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, serve_connection, record);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    LOG_line(LOG_ALERT, "TM: Cannot create new request processor thread: %s.",
             kavo::err::system_text(err).c_str());
    TDB_releaseUnnamed(env_.tdb, &unnamed);
    TDB_removeThread(env_.tdb, record->id);
    delete record;
    return false;
  }
  socket.release();  // the request thread owns it
  return true;
}

void Daemon::manage_threads() {
  for (;;) {
    uint64_t arrival = 0;
    int s = ADOS_waitForConnection(env_.ados, &arrival);
    if (s == -2) break;
    if (s < 0) {
      LOG_line(LOG_ALERT, "TM: Error when waiting for new connection.");
      break;
    }
    Fd socket(s);
    SG_UNNAMED unnamed = {};
    uint32_t ip = 0;
    address_key(s, unnamed.address, &ip);
    unnamed.stranger = !ADOS_isListed(env_.ados, ip);
    // Checked before the wait for a thread and idle time: a connection
    // that has to wait because its own address holds the most places of a
    // full pool never holds up the other clients' connections behind it,
    // and another client's takes a place from that address.
    // During shutdown the socket gets its thread, which ends at once.
    if (!isShuttingDown() && !TDB_admitUnnamed(env_.tdb, &unnamed, s)) {
      ERR_clear_error();
      defer_connection(socket, ip, arrival);
      pace_deferrals();
      continue;
    }
    int r = TDB_waitForFreeThread(env_.tdb, idle_);
    if (r != 1) {
      TDB_releaseUnnamed(env_.tdb, &unnamed);
      if (r == 0)
        LOG_lineStack(LOG_ALERT, "TM: Error when waiting for free thread");
      break;
    }
    deferred_ = 0;
    if (!start_request_thread(socket, arrival, unnamed)) break;
  }
  LOG_line(LOG_DEBUG, "TM: Shutting down.");
  request_stop();
}

// ---- idle manager -----------------------------------------------------------

void Daemon::check_for_hang() {
  int64_t now = now_seconds();
  int64_t in_flight = TDB_inFlight(env_.tdb);
  int64_t change = TDB_lastChange(env_.tdb);
  int64_t idle_time = IDLE_lastIdleTime(idle_);
  if (in_flight > 0 && change != 0 && now - change > kHangQuietSeconds &&
      idle_time != 0 && now - idle_time > kHangBusySeconds) {
    LOG_line(LOG_ALERT,
             "hang detected with %ld requests in flight - "
             "shutting down",
             static_cast<long>(in_flight));
    request_stop();
  }
}

void Daemon::watch_idle() {
  LOG_line(LOG_DEBUG, "IM: starting up");
  while (!isShuttingDown()) {
    if (!IDLE_update(idle_)) {
      LOG_lineStack(LOG_ALERT, "IM: Cannot update idle information");
      break;
    }
    if (IDLE_share(idle_) == 0) check_for_hang();
    pause_ms(1000);
  }
  LOG_line(LOG_DEBUG, "IM: Shutting down.");
  if (!isShuttingDown()) request_stop();
}

// ---- statistics reporter ----------------------------------------------------

void Daemon::report_statistics() {
  LOG_line(LOG_DEBUG, "SR: starting up");
  Fd fd(MOPO_createSocket());
  if (!fd) {
    LOG_line(LOG_ALERT, "SR: Cannot create socket");
  } else {
    int64_t next_report = 0;
    while (!isShuttingDown()) {
      if (now_seconds() >= next_report) {
        int count = 0;
        if (!ADOS_getConnectionCount(env_.ados, &count)) {
          LOG_lineStack(LOG_ALERT, "SR: Cannot read AntiDOS connection count");
        } else {
          Ptr<MonitorMessage, MM_free> message(MM_new(MSG_MonitorInfo));
          if (!message || MM_addInteger(message.get(), PARAM_waitingConnections,
                                        count) != 0) {
            LOG_lineStack(LOG_ALERT, "SR: Cannot create monitoring message");
          } else {
            MOPO_sendMessage(fd.get(), message.get(),
                             MOPO_peekPushrelaySocket());
          }
        }
        ERR_clear_error();
        next_report = now_seconds() + kReportSeconds;
      }
      pause_ms(1000);
    }
  }
  fd.reset();
  LOG_line(LOG_DEBUG, "SR: Shutting down.");
  if (!isShuttingDown()) request_stop();
}

}  // namespace kavo::servgate
