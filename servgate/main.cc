// servgate: the producer-side proxy daemon.  It accepts consumer-side
// proxies on port 5555, serves each connection in a request thread of its
// own, reloads its configuration on SIGHUP and stops in order on SIGINT or
// SIGTERM (servgate/daemon.h).
//
//   servgate [-e] [-s seconds]
//     -e  interactive test mode: log lines also go to standard error, and
//         no sleep before an abnormal exit
//     -s  seconds to sleep before exiting after an abnormal termination
//         (default 30; 0 with -e); taken as a signed 32-bit number, a
//         negative one keeps the default
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <openssl/crypto.h>

#include "core/daemon.h"
#include "core/dns_client.h"
#include "core/log.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/startup.h"
#include "proxylib/transport/ssl_session.h"
#include "proxylib/transport/th-lock.h"
#include "servgate/antidos.h"
#include "servgate/daemon.h"
#include "servgate/servgate_err.h"

namespace {

void fatalSignalHandler(int) { abort(); }

void start_process(const kavo::DaemonOptions &options) {
  kavo::daemon_open_log("servgate", options);
  setvbuf(stdout, nullptr, _IONBF, 0);
  UTIL_threadLockSetup();
  UTIL_initLibrary();
  ERR_load_PRODUCER_strings();
  ERR_load_PROXYLIB_strings();
  ERR_load_ADOS_strings();
  ERR_load_MIME_strings();
  LOG_line(LOG_INFO, "%s", "Starting up");
  // A stranger can make servgate log alerts at will: they go out from the
  // alert sender, at most one of a kind a minute.
  LOG_startAlertSender();
  init_producer_session_cache();
  // Every handshake asks for the peer certificate's validity: a resident
  // daemon keeps the directory's verdicts for their TTL.
  DNS_keepValidityVerdicts(1);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGTRAP, SIGFPE})
    UTIL_set_signal(sig, fatalSignalHandler, SA_RESETHAND, 0);
}

// Every signal but the fatal ones and SIGUSR1/SIGUSR2 waits for the main
// thread's sigwait.
sigset_t waited_signals() {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGFPE, SIGUSR1, SIGUSR2})
    sigdelset(&blocked, sig);
  return blocked;
}

void end_process() {
  LOG_stopAlertSender();
  UTIL_cleanupLibrary();
  OPENSSL_thread_stop();
  UTIL_threadLockCleanup();
}

}  // namespace

int main(int argc, char **argv) {
  kavo::DaemonOptions options = kavo::daemon_read_options(
      argc, argv, "servgate", kavo::SleepReading::kSigned32);
  start_process(options);
  sigset_t blocked = waited_signals();
  int status;
  {
    kavo::servgate::Daemon daemon(options);
    status = daemon.start(blocked) ? daemon.run_signal_loop(blocked)
                                   : daemon.abnormal_end();
  }
  end_process();
  return status;
}
