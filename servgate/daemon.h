// servgate's daemon: one object owns everything the daemon runs on (the
// listening socket, the stop and reload events, the AntiDOS manager, the
// thread database with its counters and shares, the idle record, the
// producer configuration, the budget of unverified messages and the
// service threads) from start-up to the ordered stop.  Request threads see
// only a narrow part of it (SG_REQUEST_ENV, servgate/request_env.h).
//
// Threads:
//   main                  start-up, then waits for signals (every other
//                         thread blocks them): SIGHUP reloads AntiDOS and
//                         the producer configuration, SIGINT and SIGTERM
//                         stop in order
//   connection acceptor   accepts on port 5555 and queues each socket in
//                         the AntiDOS manager under its client's address
//   thread manager        takes sockets round robin from the AntiDOS
//                         manager, takes the places of a connection whose
//                         peer is not named yet (the unnamed and the
//                         strangers' pools; intake.h), cutting the oldest
//                         unnamed connection of the address holding the
//                         most when a pool is full, or puts it back when
//                         its own address holds the most; waits for idle
//                         CPU and a free slot, starts a request thread
//   idle manager          samples "/proc/stat" every second; stops the
//                         daemon when it sees a hang
//   statistics reporter   sends the number of waiting connections to the
//                         monitoring station every 90 seconds
//   request threads       up to SG_THREAD_LIMIT, one per connection
//                         (servgate/request_processor.h), detached; each
//                         gives its unnamed places back once its handshake
//                         verifies the peer, and counts against its
//                         organisation's share from its first message
//   alert sender          (core/log.h, started and stopped by main around
//                         the daemon) looks up the recipients, runs the
//                         mail agent and sends the monitoring alert of
//                         logged alerts, at most one of a kind a minute;
//                         no other thread waits for it
//
// Locks, outermost first; a thread that holds one takes only locks listed
// after it:
//   1. AntiDOS refresh mutex (ADOS_refresh; one reload at a time)
//   2. producer configuration mutex (POCO; held through POCO_refresh's
//      whole re-read)
//   3. the configuration tree's SysV lock (KTREE read/write; taken under 1
//      or 2, or alone by the ACL synchronisation and ADOS_updateConf)
//   4. AntiDOS mutex (the address queues)
//   5. producer record mutex (PODA), then 6. an ACL's mutex
//   leaves, never held while another lock is taken: thread database mutex,
//   share mutex (every share: the unnamed pools, organisations, their
//   streams, producers; a cut shuts a socket down under it), idle record
//   mutex, the ACL loader's report mutex, the budget mutex of unverified
//   messages (a request thread waits for room without it, on a bell of its
//   own and the wake-up descriptor), the alert sender's queue mutex
//   (core/log.cc)
//   The password slot's lock is taken by the main thread alone, at start-up
//   and reload, with no other lock held; the rotation lock of the secure
//   log is chaind's and webvault's: servgate never takes it.  The counters
//   are atomics.
//
// Global state, each for a plain callback that cannot be handed an object:
// the stop flag (isShuttingDown, servgate_err.h), which the cancel
// callbacks of the deadline filters, AntiDOS and the thread database read;
// the configuration that OpenSSL's certificate checks consult
// (producer_config.cc); OpenSSL's server session cache.
#ifndef KAVO_SERVGATE_DAEMON_H
#define KAVO_SERVGATE_DAEMON_H

#include <pthread.h>
#include <signal.h>

#include "core/daemon.h"
#include "core/platform.h"
#include "servgate/budget.h"
#include "servgate/intake.h"
#include "servgate/request_context.h"
#include "servgate/request_env.h"

namespace kavo::servgate {

class Daemon {
 public:
  explicit Daemon(const DaemonOptions &options) : options_(options) {}
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  ~Daemon();

  // Creates the pid file, the events, the shared objects and the listener,
  // and starts the service threads; false after logging.
  bool start(const sigset_t &blocked);
  // Serves signals until a stop or a failed reload; the exit status.
  int run_signal_loop(const sigset_t &blocked);
  // The exit after a failed start-up: 1.
  int abnormal_end();

 private:
  struct ServiceThread {
    const char *name;
    void (Daemon::*body)();
    Daemon *owner;
    pthread_t id;
    bool started;
  };

  bool create_shared();
  bool start_threads();
  bool reload();
  // Begins the stop: the flag, the wake-up descriptor, every wait.
  void begin_stop();
  bool stop_threads();
  void join(ServiceThread &t, const char *before, const char *after);
  void free_shared();
  [[noreturn]] void exit_leaving_threads(int status);
  int finish();

  void accept_connections();
  void manage_threads();
  void watch_idle();
  void report_statistics();
  bool start_request_thread(Fd &socket, uint64_t arrival, SG_UNNAMED &unnamed);
  bool defer_connection(Fd &socket, uint32_t ip, uint64_t arrival);
  void pace_deferrals();
  void check_for_hang();
  // Sleeps up to ms, ending early when the daemon stops.
  void pause_ms(int ms);
  // Asks the main thread for the ordered stop.
  void request_stop();
  static void *thread_entry(void *arg);

  DaemonOptions options_;
  DaemonEvents events_;  // the stop descriptor is the wake-up descriptor
  Fd listener_;
  SG_BUDGET unverified_{RECO_UNVERIFIED_BUDGET, RECO_UNVERIFIED_SHARE};
  SG_REQUEST_ENV env_ = {nullptr, nullptr, nullptr, -1, &unverified_};
  IDLE *idle_ = nullptr;
  TDB_ThreadId next_thread_id_ = 1;
  // Connections put back in a row by the thread manager.
  int deferred_ = 0;
  ServiceThread threads_[4] = {
      {"connection acceptor", &Daemon::accept_connections, this, {}, false},
      {"thread manager", &Daemon::manage_threads, this, {}, false},
      {"idle manager", &Daemon::watch_idle, this, {}, false},
      {"statistics reporter", &Daemon::report_statistics, this, {}, false},
  };
};

}  // namespace kavo::servgate

#endif
