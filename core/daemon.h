// What every resident daemon (servgate, chaind, svcprobe) does the same
// way: its options "[-s n] [-e]" and usage text, its pid file, the stop and
// reload events that signals raise, and the pause before an abnormal exit.
// The tools that only read a daemon's pid file use the same reader.
#ifndef KAVO_CORE_DAEMON_H
#define KAVO_CORE_DAEMON_H

#include "core/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

// The pid in the file: 0 when path is null, the file is missing or holds
// no number; -1 (queued) when it cannot be opened.
int readPidFile(const char *path);
// The same for a path relative to the top directory.
int UTIL_readPid(const char *relative_path);

// Writes this process's pid file at path (replacing a stale one) and holds
// an exclusive flock on it for the life of the process; removes it at
// exit.  1, or 0 with the queue filled.
int UTIL_pidFileCreate(const char *path);
int UTIL_pidFileRemove(void);

// Default seconds a daemon sleeps before exiting after a failure.
#define UTIL_DEFAULT_EXIT_SLEEP 30
// Prints the daemons' usage text to standard error and exits with 1.
[[noreturn]] void usage(const char *program);

#ifdef __cplusplus
}

#include <atomic>

namespace kavo {

// What the daemon's options asked for.
struct DaemonOptions {
  // "-e": interactive test mode; log lines also go to standard error.
  bool interactive = false;
  // Seconds to sleep before an abnormal exit: "-s n", else 0 with "-e",
  // else UTIL_DEFAULT_EXIT_SLEEP.  A negative n keeps the default (see
  // SleepReading).
  int exit_sleep = UTIL_DEFAULT_EXIT_SLEEP;
};

// How a daemon reads the n of "-s n", each as it always has.
enum class SleepReading {
  // A whole decimal number that an int holds; a negative one keeps the
  // default (chaind, svcprobe).
  kInt,
  // A decimal number taken as a signed 32-bit number: one that is negative
  // as such (3000000000, say) keeps the default (servgate).
  kSigned32,
};

// Reads "[-s n] [-e]"; anything else (a text that is not a whole number,
// an unknown option, an argument) prints the usage text and exits 1.
DaemonOptions daemon_read_options(int argc, char **argv, const char *program,
                                  SleepReading reading = SleepReading::kInt);

// Opens the daemon's log under its program name with its pid, on standard
// error too in interactive mode.
void daemon_open_log(const char *program, const DaemonOptions &options);

// Creates the pid file at a path under the top directory; false after
// handing "UTIL_appendTopDir() failed" or "PID file creation failed" to
// log_failure, which logs it with the queue the daemon's own way.
bool daemon_create_pid_file(const char *relative_path,
                            void (*log_failure)(const char *text));

// Logs "Abnormal termination" and sleeps the given seconds, so that a
// supervisor that restarts the daemon at once does not spin on a failure
// that lasts.
void daemon_abnormal_pause(int sleep_seconds);

// The daemon's stop and reload events, each an eventfd that its waits
// poll.  The stop descriptor is fired once and never drained, so every
// wait that polls it, now or later, ends at once (the daemon's wake-up
// descriptor); the reload descriptor counts requests until the main loop
// takes them.  One per process: a signal handler can reach only a global.
class DaemonEvents {
 public:
  DaemonEvents() = default;
  DaemonEvents(const DaemonEvents &) = delete;
  DaemonEvents &operator=(const DaemonEvents &) = delete;
  ~DaemonEvents();

  // Makes both descriptors.  With signal handlers, SIGTERM and SIGINT
  // stop, SIGHUP reloads, SIGALRM only interrupts a wait, and SIGPIPE is
  // ignored; without, the daemon turns the signals it waits for into
  // stop() and reload() itself.  false with the failure queued.
  bool open(bool with_signal_handlers);

  int stop_fd() const { return stop_fd_.get(); }
  int reload_fd() const { return reload_fd_.get(); }
  // Safe in a signal handler and in any thread.
  void stop();
  void reload();
  bool stopping() const;
  // true once for the reload requests made since the last call.
  bool take_reload();

 private:
  Fd stop_fd_;
  Fd reload_fd_;
  std::atomic<bool> stopping_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace kavo
#endif

#endif
