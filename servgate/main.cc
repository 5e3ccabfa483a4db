// servgate: the producer-side proxy daemon.  It accepts consumer-side
// proxies on port 5555, serves each connection in a request thread of its
// own, reloads its configuration on SIGHUP and stops in order on SIGINT or
// SIGTERM.
//
//   servgate [-e] [-s seconds]
//     -e  interactive test mode: log lines also go to standard error, and
//         no sleep before an abnormal exit
//     -s  seconds to sleep before exiting after an abnormal termination
//         (default 30; 0 with -e)
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "core/dns_client.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/startup.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/pidfile.h"
#include "proxylib/transport/ssl_session.h"
#include "proxylib/transport/th-lock.h"
#include "servgate/acl_sync.h"
#include "servgate/antidos.h"
#include "servgate/intake.h"
#include "servgate/producer_config.h"
#include "servgate/servgate_err.h"

namespace {

// Seconds the ordered stop waits for request threads to end once every
// wait of theirs has been woken.
constexpr int kDrainSeconds = 30;
// The last grace the failed-drain line announces.
constexpr int kDrainGraceSeconds = 2;
// Descriptors the AntiDOS manager keeps free for the request threads.
constexpr int kFreeDescriptorReserve = 650;

struct ServiceThread {
  const char *name;
  void *(*body)(void *);
  pthread_t id;
  bool started;
};

ServiceThread g_threads[] = {
    {"connection acceptor", connectionAcceptor, {}, false},
    {"thread manager", threadManager, {}, false},
    {"idle manager", idleManager, {}, false},
    {"statistics reporter", statisticsReporter, {}, false},
};

int g_sleep_seconds = -1;

void log_text(int priority, const char *text) {
  LOG_logAndAlert(priority, nullptr, 0, 0, nullptr, nullptr, nullptr, "%s",
                  text);
}

void log_stack(int priority, const char *text) {
  LOG_logAndAlertStack(priority, nullptr, 0, 0, nullptr, nullptr, nullptr, text,
                       1);
}

void fatalSignalHandler(int) { abort(); }

// The master password read from shared memory, wiped when dropped.
struct Password {
  char *text = nullptr;
  ~Password() { drop(); }
  void drop() {
    if (text) {
      OPENSSL_cleanse(text, strlen(text));
      UTIL_globalStringFree(text);
      text = nullptr;
    }
  }
};

void join_started(ServiceThread &t, const char *before, const char *after) {
  if (!t.started) return;
  log_text(LOG_DEBUG, before);
  pthread_join(t.id, nullptr);
  t.started = false;
  log_text(LOG_DEBUG, after);
}

// The ordered stop.  Returns true when every request thread ended; false
// when some still run (then nothing they use may be freed).
bool shutdownThreads() {
  SG_DAEMON *d = SG_daemon();
  SG_shutdownBegin();
  log_text(LOG_DEBUG, "MAIN: Beginning shutdown.");
  join_started(g_threads[0], "MAIN: Shutting down connection acceptor.",
               "MAIN: Connection acceptor shutdown successful.");
  if (d->ados) ADOS_interruptWaitingOperation(d->ados);
  if (d->idle) IDLE_interruptWaitingOperation(d->idle);
  join_started(g_threads[1], "MAIN: Shutting down thread manager.",
               "MAIN: thread manager shutdown successful.");
  join_started(g_threads[2], "MAIN: Shutting down idle manager.",
               "MAIN: idle manager shutdown successful.");
  join_started(g_threads[3], "MAIN: Shutting down statistics reporter.",
               "MAIN: statistics reporter shutdown successful.");
  if (!d->tdb) return true;
  int count = TDB_count(d->tdb);
  LOG_logAndAlert(LOG_DEBUG, nullptr, 0, 0, nullptr, nullptr, nullptr,
                  "MAIN: Shutting down %d request processor threads.", count);
  // Every wait of theirs already ended through the wake-up descriptor.
  if (TDB_waitUntilEmpty(d->tdb, kDrainSeconds)) {
    log_text(LOG_DEBUG,
             "MAIN: All request processor threads successfully "
             "closed.");
    return true;
  }
  log_stack(LOG_WARNING,
            "MAIN: Waiting for request processor threads failed. Giving "
            "them 2 seconds to finish");
  return TDB_waitUntilEmpty(d->tdb, kDrainGraceSeconds) != 0;
}

void free_shared() {
  SG_DAEMON *d = SG_daemon();
  ADOS_free(d->ados);
  d->ados = nullptr;
  TDB_free(d->tdb);
  d->tdb = nullptr;
  POCO_free(d->poco);
  d->poco = nullptr;
  IDLE_free(d->idle);
  d->idle = nullptr;
}

void cleanup() {
  SG_DAEMON *d = SG_daemon();
  if (d->listen_fd >= 0) close(d->listen_fd);
  d->listen_fd = -1;
  UTIL_cleanupLibrary();
  OPENSSL_thread_stop();
  UTIL_threadLockCleanup();
}

// Request threads may still be inside OpenSSL or hold shared objects: no
// destructor or exit handler may run under them.
[[noreturn]] void quick_exit_with(int status) {
  UTIL_pidFileRemove();
  _exit(status);
}

int abnormal(bool threads_may_run = false) {
  if (threads_may_run) {
    log_text(LOG_INFO, "Abnormal termination");
    if (g_sleep_seconds > 0) sleep(static_cast<unsigned>(g_sleep_seconds));
    quick_exit_with(1);
  }
  free_shared();
  log_text(LOG_INFO, "Abnormal termination");
  if (g_sleep_seconds > 0) {
    LOG_logAndAlert(LOG_INFO, nullptr, 0, 0, nullptr, nullptr, nullptr,
                    "Sleeping for %d seconds before exit", g_sleep_seconds);
    sleep(static_cast<unsigned>(g_sleep_seconds));
  }
  cleanup();
  return 1;
}

bool parse_command_line(int argc, char **argv, bool *interactive) {
  int opt;
  long sleep_value = -1;
  while ((opt = getopt(argc, argv, "s:e")) != -1) {
    switch (opt) {
      case 's': {
        char *end = nullptr;
        errno = 0;
        long v = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0') return false;
        if (static_cast<int32_t>(v) >= 0) sleep_value = v;
        break;
      }
      case 'e':
        *interactive = true;
        break;
      default:
        return false;
    }
  }
  if (optind != argc) return false;
  g_sleep_seconds = sleep_value >= 0 ? static_cast<int>(sleep_value)
                                     : (*interactive ? 0 : 30);
  return true;
}

int reload(const char *root) {
  SG_DAEMON *d = SG_daemon();
  log_text(LOG_INFO, "Re-reading configuration.");
  if (!ADOS_refresh(d->ados, SG_ANTIDOS_LIST_FIELD)) {
    log_stack(LOG_ALERT, "Cannot refresh AntiDOS list");
    return 0;
  }
  Password password;
  password.text = UTIL_globalStringRead();
  if (!password.text) {
    log_stack(LOG_ALERT, "Master password not entered");
    return 0;
  }
  if (!POCO_refresh(d->poco, root, password.text)) {
    log_stack(LOG_ALERT, "Cannot refresh producer configuration");
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  bool interactive = false;
  if (!parse_command_line(argc, argv, &interactive)) usage("servgate");
  LOG_setup("servgate", LOG_PID | (interactive ? LOG_PERROR : 0), LOG_USER);
  setvbuf(stdout, nullptr, _IONBF, 0);
  UTIL_threadLockSetup();
  UTIL_initLibrary();
  ERR_load_PRODUCER_strings();
  ERR_load_PROXYLIB_strings();
  ERR_load_ADOS_strings();
  ERR_load_MIME_strings();
  log_text(LOG_INFO, "Starting up");

  init_producer_session_cache();
  // Every handshake asks for the peer certificate's validity: a resident
  // daemon keeps the directory's verdicts for their TTL.
  DNS_keepValidityVerdicts(1);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGTRAP, SIGFPE})
    UTIL_set_signal(sig, fatalSignalHandler, SA_RESETHAND, 0);

  // Every thread inherits this mask: SIGHUP, SIGINT and SIGTERM reach the
  // process only through the main thread's sigwait, and SIGPIPE never ends
  // it (a write to a closed peer fails with EPIPE instead).
  sigset_t blocked;
  sigfillset(&blocked);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGFPE, SIGUSR1, SIGUSR2})
    sigdelset(&blocked, sig);
  int err = pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  if (err != 0) {
    LOG_logAndAlert(LOG_ALERT, nullptr, 0, 0, nullptr, nullptr, nullptr,
                    "pthread_sigmask() failed: %s", strerror(err));
    return abnormal();
  }

  ERR_clear_error();
  char pid_path[4097];
  if (!UTIL_appendTopDir(pid_path, sizeof pid_path, "/var/run/servgate.pid")) {
    log_stack(LOG_ALERT, "UTIL_appendTopDir() failed");
    return abnormal();
  }
  if (!UTIL_pidFileCreate(pid_path)) {
    log_stack(LOG_ALERT, "PID file creation failed");
    return abnormal();
  }

  SG_DAEMON *d = SG_daemon();
  d->wake_fd = DLSOCKET_newWakeup();
  if (d->wake_fd < 0) {
    log_stack(LOG_ALERT, "MAIN: Cannot create wake-up descriptor");
    return abnormal();
  }
  const char *root = KTREE_rootDir();
  d->ados =
      ADOS_new(SG_ANTIDOS_LIST_FIELD, kFreeDescriptorReserve, isShuttingDown);
  if (!d->ados) {
    log_stack(LOG_ALERT, "MAIN: Failed to create AntiDOS manager");
    return abnormal();
  }
  d->tdb = TDB_new(SG_THREAD_LIMIT, isShuttingDown);
  if (!d->tdb) {
    log_stack(LOG_ALERT, "MAIN: Failed to create thread database");
    return abnormal();
  }
  {
    Password password;
    password.text = UTIL_globalStringRead();
    if (!password.text) {
      log_stack(LOG_ALERT, "MAIN: Master password not entered");
      return abnormal();
    }
    d->poco = root ? POCO_new(root, password.text) : nullptr;
    if (!d->poco) {
      log_stack(LOG_ALERT, "MAIN: Failed to open configuration");
      return abnormal();
    }
  }
  d->idle = IDLE_new(isShuttingDown);
  if (!d->idle) {
    log_stack(LOG_ALERT, "MAIN: Failed to create idle information");
    return abnormal();
  }
  // A port that cannot be bound ends the start-up here, with its error.
  d->listen_fd = SG_openListener(SG_PORT);
  if (d->listen_fd < 0) return abnormal();

  for (ServiceThread &t : g_threads) {
    err = pthread_create(&t.id, nullptr, t.body, nullptr);
    if (err != 0) {
      LOG_logAndAlert(LOG_ALERT, nullptr, 0, 0, nullptr, nullptr, nullptr,
                      "MAIN: Cannot start %s: %s.", t.name, strerror(err));
      return abnormal(!shutdownThreads());
    }
    t.started = true;
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&blocked, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) {
      if (!shutdownThreads()) {
        log_text(LOG_INFO, "Finished");
        quick_exit_with(0);
      }
      free_shared();
      log_text(LOG_INFO, "Finished");
      cleanup();
      return 0;
    }
    if (sig == SIGHUP && !reload(root)) return abnormal(!shutdownThreads());
  }
}
