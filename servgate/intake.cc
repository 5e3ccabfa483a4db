#include "servgate/intake.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/check.h"
#include "core/log.h"
#include "core/monitormessage.h"
#include "core/mopo_config.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/unix_proto.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "servgate/antidos.h"
#include "servgate/request_processor.h"
#include "servgate/servgate_err.h"

namespace {

SG_DAEMON g_daemon = {nullptr, nullptr, nullptr, nullptr, -1, -1};

// Read by the hang detector without a lock.
std::atomic<int64_t> g_requests_in_flight{0};
std::atomic<int64_t> g_last_thread_change{0};
std::atomic<int64_t> g_last_idle_time{0};

// How long the acceptor pauses after a connection it could not take in, so
// that a flood of failures costs little CPU and the daemon keeps serving.
constexpr int kAcceptBackoffMs = 100;
// A listening socket that cannot be made or prepared ends the start-up
// after this pause, so a supervisor that restarts the daemon does not spin.
constexpr unsigned kListenerFailureSleepSeconds = 10;

int64_t now_seconds() { return UTIL_monotonicTime(nullptr); }

void log_line(int priority, const char *text) {
  LOG_logAndAlert(priority, nullptr, 0, 0, nullptr, nullptr, nullptr, "%s",
                  text);
}

void log_stack(int priority, const char *text) {
  LOG_logAndAlertStack(priority, nullptr, 0, 0, nullptr, nullptr, nullptr, text,
                       1);
}

// Ends the daemon in order: the main thread turns SIGTERM into the ordered
// shutdown.
void stop_daemon() { kill(getpid(), SIGTERM); }

// Sleeps up to ms, ending early when the daemon stops.
void pause_ms(int ms) {
  int wake = SG_wakeupFd();
  if (wake >= 0) {
    struct pollfd p = {wake, POLLIN, 0};
    poll(&p, 1, ms);
  } else {
    usleep(static_cast<useconds_t>(ms) * 1000);
  }
}

}  // namespace

// ---- daemon-wide state ----------------------------------------------------

SG_DAEMON *SG_daemon(void) { return &g_daemon; }

int SG_wakeupFd(void) { return g_daemon.wake_fd; }

void SG_shutdownBegin(void) {
  setShuttingDown();
  if (g_daemon.wake_fd >= 0) DLSOCKET_fireWakeup(g_daemon.wake_fd);
  if (g_daemon.tdb) TDB_interruptWaitingOperation(g_daemon.tdb);
  if (g_daemon.idle) IDLE_interruptWaitingOperation(g_daemon.idle);
}

char *SG_printable(const char *text) {
  if (!text) return UTIL_strdup("(null)");
  char *copy = UTIL_strdup(text);
  if (!copy) return nullptr;
  for (char *p = copy; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) *p = '?';
  }
  return copy;
}

uint64_t SG_nowMillis(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 +
         static_cast<uint64_t>(tv.tv_usec) / 1000;
}

int64_t SG_requestsInFlight(void) { return g_requests_in_flight.load(); }

// ---- shares of the request threads -----------------------------------------

namespace {

std::mutex g_share_mutex;
std::unordered_map<std::string, int> g_shares;  // key -> threads held

}  // namespace

int SG_shareAdmits(int held, int busy, int limit, int share) {
  return held < share || limit - busy > share;
}

int SG_shareTake(const char *key) {
  KAVO_REQUIRE("SG_shareTake", key != nullptr);
  try {
    std::lock_guard<std::mutex> lock(g_share_mutex);
    int &held = g_shares[key];
    if (!SG_shareAdmits(held, static_cast<int>(g_requests_in_flight.load()),
                        SG_THREAD_LIMIT, SG_THREAD_SHARE)) {
      if (held == 0) g_shares.erase(key);
      return 0;
    }
    ++held;
    return 1;
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, ERR_raise(ERR_LIB_SYS, ENOMEM));
  }
}

void SG_shareRelease(const char *key) {
  std::lock_guard<std::mutex> lock(g_share_mutex);
  auto it = g_shares.find(key);
  if (it == g_shares.end()) return;
  if (--it->second <= 0) g_shares.erase(it);
}

// ---- listening socket -------------------------------------------------------

int SG_openListener(int port) {
  kavo::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    LOG_logAndAlert(LOG_ALERT, nullptr, 0, 0, nullptr, nullptr, nullptr,
                    "CA: Cannot create listening socket: %s", strerror(errno));
    sleep(kListenerFailureSleepSeconds);
    return -1;
  }
  if (!UTIL_prepareSocket(fd.get())) {
    log_stack(LOG_ALERT, "CA: Failed to set socket options.");
    sleep(kListenerFailureSleepSeconds);
    return -1;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) !=
      0) {
    LOG_logAndAlert(LOG_ALERT, nullptr, 0, 0, nullptr, nullptr, nullptr,
                    "CA: Failed to bind to socket: %s", strerror(errno));
    return -1;
  }
  if (listen(fd.get(), 200) != 0) {
    LOG_logAndAlert(LOG_ALERT, nullptr, 0, 0, nullptr, nullptr, nullptr,
                    "CA: Cannot listen on socket: %s", strerror(errno));
    return -1;
  }
  LOG_logAndAlert(LOG_DEBUG, nullptr, 0, 0, nullptr, nullptr, nullptr,
                  "CA: Accepting connections on port %d.", port);
  return fd.release();
}

// ---- thread database --------------------------------------------------------

struct TDB_st {
  std::mutex mutex;
  std::condition_variable changed;  // a thread ended, or an interruption
  int limit;
  SG_CANCEL_CB cancel;
  std::list<TDB_ThreadId> ids;
};

TDB *TDB_new(int limit, SG_CANCEL_CB cancel) {
  TDB *tdb = new (std::nothrow) TDB_st;
  if (!tdb) return KAVO_FAIL(nullptr, ERR_raise(ERR_LIB_SYS, ENOMEM));
  tdb->limit = limit;
  tdb->cancel = cancel;
  return tdb;
}

void TDB_free(TDB *tdb) { delete tdb; }

int TDB_addThread(TDB *tdb, TDB_ThreadId id) {
  KAVO_REQUIRE("TDB_addThread", tdb != nullptr);
  try {
    std::lock_guard<std::mutex> lock(tdb->mutex);
    tdb->ids.push_back(id);
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, ERR_raise(ERR_LIB_SYS, ENOMEM));
  }
  g_requests_in_flight.fetch_add(1);
  g_last_thread_change.store(now_seconds());
  return 1;
}

int TDB_removeThread(TDB *tdb, TDB_ThreadId id) {
  KAVO_REQUIRE("TDB_removeThread", tdb != nullptr);
  std::lock_guard<std::mutex> lock(tdb->mutex);
  for (auto it = tdb->ids.begin(); it != tdb->ids.end(); ++it) {
    if (*it != id) continue;
    tdb->ids.erase(it);
    g_requests_in_flight.fetch_sub(1);
    g_last_thread_change.store(now_seconds());
    // Woken under the mutex: the shutdown may free the database as soon
    // as it sees the list empty, so nothing here may touch it afterwards.
    tdb->changed.notify_all();
    return 1;
  }
  return 0;
}

int TDB_waitForFreeThread(TDB *tdb, IDLE *idle) {
  KAVO_REQUIRE("TDB_waitForFreeThread", tdb != nullptr);
  for (;;) {
    // During shutdown the socket already taken still gets its thread,
    // which ends at its first wait.
    if (tdb->cancel && tdb->cancel()) return 1;
    if (idle) {
      int r = IDLE_waitUntilIdle(idle);
      if (r != 1) return r;
    }
    std::unique_lock<std::mutex> lock(tdb->mutex);
    if (static_cast<int>(tdb->ids.size()) < tdb->limit) return 1;
    // Woken when a thread ends; the bound only rechecks the idle share.
    tdb->changed.wait_for(lock, std::chrono::seconds(1));
  }
}

TDB_ThreadId *TDB_getThreadIDList(TDB *tdb, int *count) {
  KAVO_REQUIRE("TDB_getThreadIDList", tdb != nullptr && count != nullptr);
  std::lock_guard<std::mutex> lock(tdb->mutex);
  *count = 0;
  if (tdb->ids.empty()) {
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_TDB_GET_THREAD_ID_LIST,
                                          PRODUCER_R_NO_THREADS_AVAILABLE));
  }
  auto *list = static_cast<TDB_ThreadId *>(
      OPENSSL_malloc(sizeof(TDB_ThreadId) * tdb->ids.size()));
  if (!list) return nullptr;
  for (TDB_ThreadId id : tdb->ids) list[(*count)++] = id;
  return list;
}

int TDB_count(TDB *tdb) {
  std::lock_guard<std::mutex> lock(tdb->mutex);
  return static_cast<int>(tdb->ids.size());
}

int TDB_waitUntilEmpty(TDB *tdb, int timeout_seconds) {
  KAVO_REQUIRE("TDB_waitUntilEmpty", tdb != nullptr);
  std::unique_lock<std::mutex> lock(tdb->mutex);
  auto empty = [tdb] { return tdb->ids.empty(); };
  if (timeout_seconds < 0) {
    tdb->changed.wait(lock, empty);
    return 1;
  }
  return tdb->changed.wait_for(lock, std::chrono::seconds(timeout_seconds),
                               empty)
             ? 1
             : 0;
}

void TDB_interruptWaitingOperation(TDB *tdb) {
  std::lock_guard<std::mutex> lock(tdb->mutex);
  tdb->changed.notify_all();
}

void TDB_waitForChange(TDB *tdb, int ms) {
  std::unique_lock<std::mutex> lock(tdb->mutex);
  if (tdb->cancel && tdb->cancel()) return;
  tdb->changed.wait_for(lock, std::chrono::milliseconds(ms));
}

// ---- idle record ------------------------------------------------------------

struct IDLE_st {
  std::mutex mutex;
  std::condition_variable idle_seen;
  SG_CANCEL_CB cancel;
  uint64_t prev[4] = {0, 0, 0, 0};
  int idle_share = 0;
};

IDLE *IDLE_new(SG_CANCEL_CB cancel) {
  IDLE *idle = new (std::nothrow) IDLE_st;
  if (!idle) return KAVO_FAIL(nullptr, ERR_raise(ERR_LIB_SYS, ENOMEM));
  idle->cancel = cancel;
  return idle;
}

void IDLE_free(IDLE *idle) { delete idle; }

int IDLE_update(IDLE *idle) {
  kavo::Fd fd(open("/proc/stat", O_RDONLY | O_CLOEXEC));
  if (!fd) {
    SYSerrPath(SYS_F_OPEN, errno, "/proc/stat");
    return 0;
  }
  char text[4097];
  ssize_t n = read(fd.get(), text, sizeof text - 1);
  if (n < 0) {
    SYSerrPath(SYS_F_READ, errno, "/proc/stat");
    return 0;
  }
  text[n] = '\0';
  return IDLE_updateFromText(idle, text);
}

int IDLE_updateFromText(IDLE *idle, const char *text) {
  KAVO_REQUIRE("IDLE_update", idle != nullptr && text != nullptr);
  unsigned long long v[4];
  if (sscanf(text, " %*s %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]) !=
      4) {
    ERR_raise_data(ERR_LIB_SYS, EINVAL, "/proc/stat");
    return 0;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(idle->mutex);
    int64_t diff[4];
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      int64_t d = static_cast<int64_t>(v[i] - idle->prev[i]);
      if (v[i] < idle->prev[i]) {
        // A counter that wrapped around at 32 bits.
        d = static_cast<int32_t>(static_cast<uint32_t>(v[i]) -
                                 static_cast<uint32_t>(idle->prev[i]));
      }
      idle->prev[i] = v[i];
      diff[i] = d;
      sum += d;
    }
    if (sum == 0) sum = 1;
    int64_t share = (diff[3] * 1000 + sum / 2) / sum;
    idle->idle_share = share < 0 ? 0 : static_cast<int>(share);
    if (idle->idle_share > 0) {
      g_last_idle_time.store(now_seconds());
      wake = true;
    } else {
      int64_t now = now_seconds();
      int64_t in_flight = g_requests_in_flight.load();
      int64_t change = g_last_thread_change.load();
      int64_t idle_time = g_last_idle_time.load();
      if (in_flight > 0 && change != 0 && now - change > 60 && idle_time != 0 &&
          now - idle_time > 40) {
        LOG_logAndAlert(LOG_ALERT, nullptr, 0, 0, nullptr, nullptr, nullptr,
                        "hang detected with %ld requests in flight - "
                        "shutting down",
                        static_cast<long>(in_flight));
        stop_daemon();
      }
    }
  }
  if (wake) idle->idle_seen.notify_all();
  return 1;
}

int IDLE_share(IDLE *idle) {
  std::lock_guard<std::mutex> lock(idle->mutex);
  return idle->idle_share;
}

int IDLE_waitUntilIdle(IDLE *idle) {
  KAVO_REQUIRE("IDLE_waitUntilIdle", idle != nullptr);
  std::unique_lock<std::mutex> lock(idle->mutex);
  for (;;) {
    if (idle->cancel && idle->cancel()) return -1;
    if (idle->idle_share > 0) return 1;
    idle->idle_seen.wait_for(lock, std::chrono::seconds(1));
  }
}

int IDLE_interruptWaitingOperation(IDLE *idle) {
  { std::lock_guard<std::mutex> lock(idle->mutex); }
  idle->idle_seen.notify_all();
  return 1;
}

// ---- service threads --------------------------------------------------------

void *connectionAcceptor(void *) {
  SG_DAEMON *d = SG_daemon();
  while (!isShuttingDown()) {
    int ready = UTIL_pollOne(d->listen_fd, POLLIN, d->wake_fd, 1000, nullptr);
    if (ready == UTIL_POLL_FAILED) {
      LOG_logAndAlert(LOG_WARNING, nullptr, 0, 0, nullptr, nullptr, nullptr,
                      "CA: Failed to accept connection: %s.", strerror(errno));
      ERR_clear_error();
      pause_ms(kAcceptBackoffMs);
      continue;
    }
    if (isShuttingDown()) break;
    if (ready != UTIL_POLL_READY) continue;
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    kavo::Fd s(accept4(d->listen_fd, reinterpret_cast<struct sockaddr *>(&peer),
                       &peer_len, SOCK_CLOEXEC));
    if (!s) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        LOG_logAndAlert(LOG_WARNING, nullptr, 0, 0, nullptr, nullptr, nullptr,
                        "CA: Failed to accept connection: %s.",
                        strerror(errno));
        // Out of descriptors or memory: give the request threads time to
        // free some instead of spinning on the same failure.
        pause_ms(kAcceptBackoffMs);
      }
      continue;
    }
    ERR_clear_error();
    if (!UTIL_prepareSocket(s.get()) || !UTIL_prepareTCPSocket(s.get())) {
      log_stack(LOG_WARNING, "CA: Failed to prepare socket.\n");
      ERR_clear_error();
      pause_ms(kAcceptBackoffMs);
      continue;  // s closes the one connection; the daemon goes on
    }
    bool has_ip = peer_len >= sizeof peer && peer.sin_family == AF_INET;
    if (has_ip) {
      char dotted[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
      LOG_logAndAlert(LOG_DEBUG, nullptr, 0, 0, nullptr, nullptr, nullptr,
                      "CA: Received new connection from %s.", dotted);
    } else {
      log_line(LOG_DEBUG, "CA: Received new connection.");
    }
    uint32_t ip = has_ip ? peer.sin_addr.s_addr : 0;
    if (!ADOS_addConnection(d->ados, s.get(), ip, SG_nowMillis())) {
      log_stack(LOG_WARNING, "CA: Failed to add connection to waiting list.");
      ERR_clear_error();
      pause_ms(kAcceptBackoffMs);
      continue;  // s closes it: the manager did not take it
    }
    s.release();  // the manager owns it now (and may have closed it)
  }
  log_line(LOG_DEBUG, "CA: shutting down.");
  ERR_clear_error();
  OPENSSL_thread_stop();
  if (!isShuttingDown()) stop_daemon();
  return nullptr;
}

void *requestProcessorWrapper(void *arg) {
  auto *record = static_cast<ConnectionRecord *>(arg);
  requestProcessor(record->socket, record->arrival_ms);
  if (record->share_key[0]) SG_shareRelease(record->share_key);
  TDB_removeThread(SG_daemon()->tdb, record->id);
  delete record;
  OPENSSL_thread_stop();
  return nullptr;
}

namespace {

// The share key of a connection's client address ("a:" and the dotted
// form) and the address itself; an empty key when it has none.
void address_key(int socket, char key[24], uint32_t *ip) {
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

// Puts a connection whose address holds its share back behind the other
// clients' waiting connections; true when the manager took it back.
bool defer_connection(SG_DAEMON *d, kavo::Fd &socket_fd, uint32_t ip,
                      uint64_t arrival) {
  ERR_clear_error();
  if (!ADOS_addConnection(d->ados, socket_fd.get(), ip, arrival)) {
    log_stack(LOG_WARNING, "TM: Cannot put connection back in waiting list");
    ERR_clear_error();
    return false;  // socket_fd closes it
  }
  socket_fd.release();
  return true;
}

}  // namespace

void *threadManager(void *) {
  SG_DAEMON *d = SG_daemon();
  TDB_ThreadId next_id = 1;
  // Connections put back in a row: once every waiting one has been, all
  // belong to addresses at their share, and the manager waits for a
  // thread to end (or a new client) before it looks again.
  int deferred = 0;
  for (;;) {
    uint64_t arrival = 0;
    int s = ADOS_waitForConnection(d->ados, &arrival);
    if (s == -2) break;
    if (s < 0) {
      log_line(LOG_ALERT, "TM: Error when waiting for new connection.");
      break;
    }
    kavo::Fd socket_fd(s);
    char key[24];
    uint32_t ip = 0;
    address_key(s, key, &ip);
    // Checked before the wait for a thread and idle time: a connection
    // that has to wait for its own address's threads never holds up the
    // other clients' connections behind it.  During shutdown the socket
    // gets its thread, which ends at once.
    bool taken = false;
    if (key[0] && !isShuttingDown()) {
      if (!SG_shareTake(key)) {
        ERR_clear_error();
        defer_connection(d, socket_fd, ip, arrival);
        int waiting = 0;
        ADOS_getConnectionCount(d->ados, &waiting);
        ERR_clear_error();
        if (++deferred > waiting) {
          TDB_waitForChange(d->tdb, 100);
          deferred = 0;
        }
        continue;
      }
      taken = true;
    }
    if (!taken) key[0] = '\0';
    int r = TDB_waitForFreeThread(d->tdb, d->idle);
    if (r != 1) {
      if (key[0]) SG_shareRelease(key);
      if (r == 0)
        log_stack(LOG_ALERT, "TM: Error when waiting for free thread");
      break;
    }
    deferred = 0;
    auto *record =
        new (std::nothrow) ConnectionRecord{s, arrival, next_id++, {}};
    if (!record) {
      if (key[0]) SG_shareRelease(key);
      log_line(LOG_ALERT, "TM: Out of memory");
      break;
    }
    memcpy(record->share_key, key, sizeof key);
    // Registered before it starts: a thread the shutdown cannot count is
    // never started.
    if (!TDB_addThread(d->tdb, record->id)) {
      log_stack(LOG_ALERT, "TM: Cannot register request processor thread");
      ERR_clear_error();
      if (record->share_key[0]) SG_shareRelease(record->share_key);
      delete record;
      continue;  // socket_fd closes the connection
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, requestProcessorWrapper, record);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      LOG_logAndAlert(LOG_ALERT, nullptr, 0, 0, nullptr, nullptr, nullptr,
                      "TM: Cannot create new request processor thread: %s.",
                      strerror(err));
      if (record->share_key[0]) SG_shareRelease(record->share_key);
      TDB_removeThread(d->tdb, record->id);
      delete record;
      break;
    }
    socket_fd.release();  // the request thread owns it
  }
  log_line(LOG_DEBUG, "TM: Shutting down.");
  ERR_clear_error();
  OPENSSL_thread_stop();
  stop_daemon();
  return nullptr;
}

void *idleManager(void *) {
  SG_DAEMON *d = SG_daemon();
  log_line(LOG_DEBUG, "IM: starting up");
  while (!isShuttingDown()) {
    if (!IDLE_update(d->idle)) {
      log_stack(LOG_ALERT, "IM: Cannot update idle information");
      break;
    }
    pause_ms(1000);
  }
  log_line(LOG_DEBUG, "IM: Shutting down.");
  ERR_clear_error();
  OPENSSL_thread_stop();
  if (!isShuttingDown()) stop_daemon();
  return nullptr;
}

void *statisticsReporter(void *) {
  SG_DAEMON *d = SG_daemon();
  log_line(LOG_DEBUG, "SR: starting up");
  kavo::Fd fd(MOPO_createSocket());
  if (!fd) {
    log_line(LOG_ALERT, "SR: Cannot create socket");
  } else {
    int64_t next_report = 0;
    while (!isShuttingDown()) {
      if (now_seconds() >= next_report) {
        int count = 0;
        if (!ADOS_getConnectionCount(d->ados, &count)) {
          log_stack(LOG_ALERT, "SR: Cannot read AntiDOS connection count");
        } else {
          kavo::Ptr<MonitorMessage, MM_free> message(MM_new(MSG_MonitorInfo));
          if (!message || MM_addInteger(message.get(), PARAM_waitingConnections,
                                        count) != 0) {
            log_stack(LOG_ALERT, "SR: Cannot create monitoring message");
          } else {
            MOPO_sendMessage(fd.get(), message.get(),
                             MOPO_peekPushrelaySocket());
          }
        }
        ERR_clear_error();
        next_report = now_seconds() + 90;
      }
      pause_ms(1000);
    }
  }
  fd.reset();
  log_line(LOG_DEBUG, "SR: Shutting down.");
  ERR_clear_error();
  OPENSSL_thread_stop();
  if (!isShuttingDown()) stop_daemon();
  return nullptr;
}
