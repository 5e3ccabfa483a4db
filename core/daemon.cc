#include "core/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <new>
#include <string>

#include "core/check.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/util_err.h"
#include "core/utilities.h"

extern "C" {

[[noreturn]] void usage(const char *program) {
  fprintf(stderr,
          "Usage: %s [ -s n ] [ -e ]\n"
          "-s n    Sleep n seconds before exit after abnormal termination\n"
          "        (default is %d unless -e is given).\n"
          "-e      Interactive test mode: log errors to stderr too and change "
          "default\n"
          "        exit sleep time to zero.\n",
          program, UTIL_DEFAULT_EXIT_SLEEP);
  exit(1);
}

// ---- Pid files ----

int readPidFile(const char *path) {
  if (!path) return 0;
  FILE *f = fopen(path, "re");
  if (!f) {
    if (errno == ENOENT) return 0;
    SYSerrPath(SYS_F_OPEN, errno, path);
    return -1;
  }
  long pid = 0;
  if (fscanf(f, "%ld", &pid) != 1) pid = 0;
  fclose(f);
  // A negative number stays negative, so that callers report the file as
  // unreadable and never signal a process group.  A number beyond any pid
  // is no pid: it must not wrap onto some other process.
  if (pid > INT_MAX) return 0;
  if (pid < INT_MIN) return -1;
  return static_cast<int>(pid);
}

int UTIL_readPid(const char *relative_path) {
  char path[4097];
  if (!UTIL_appendTopDir(path, sizeof path, relative_path))
    return KAVO_FAIL(
        -1, UTILerr(UTIL_F_READ_PID, UTIL_R_UTIL_APPEND_TOP_DIR_FAILED));
  return readPidFile(path);
}

}  // extern "C"

namespace {

constexpr int kCreateRetries = 10;
constexpr mode_t kPidFileMode = 0644;

// The pid file this process created, and the descriptor whose flock marks
// it as alive for as long as the process runs.
std::string *pid_path = nullptr;
int pid_lock_fd = -1;

int fail(int reason, kavo::err::Site at = {}) {
  ERR_UTIL_error(UTIL_F_PID_FILE_CREATE, reason, at.file, at.line);
  return 0;
}

int unlink_failed(const char *path) {
  SYSerrPath(SYS_F_UNLINK, errno, path);
  return fail(UTIL_R_UNLINK_FAILED);
}

// Removes a pid file whose process is gone, unless a running process holds
// its lock (it was replaced since we read it).  1 removed or gone, 0 queued.
int remove_stale(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 1 : unlink_failed(path);
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK)
      return fail(UTIL_R_ANOTHER_PROCESS_IS_STILL_RUNNING);
    errno = err;
    return unlink_failed(path);
  }
  struct stat held, named;
  int ok = 1;
  if (fstat(fd, &held) == 0 && stat(path, &named) == 0 &&
      held.st_ino == named.st_ino && held.st_dev == named.st_dev &&
      unlink(path) < 0 && errno != ENOENT)
    ok = unlink_failed(path);
  close(fd);
  return ok;
}

// Step 3 and 4: clears the way for our file.  1 go on, 0 queued.
int clear_old_file(const char *path) {
  int pid = readPidFile(path);
  if (pid < 0) return fail(UTIL_R_CANNOT_READ_PID_FILE);
  if (pid == 0) return 1;
  if (pid == getpid()) {
    if (unlink(path) < 0 && errno != ENOENT) return unlink_failed(path);
    return 1;
  }
  if (kill(pid, 0) == 0) return fail(UTIL_R_ANOTHER_PROCESS_IS_STILL_RUNNING);
  if (errno == ESRCH || errno == EPERM) return remove_stale(path);
  SYSerr(SYS_F_KILL, errno);
  return fail(UTIL_R_KILL_FAILED);
}

void remove_at_exit() { UTIL_pidFileRemove(); }

int write_pid(int fd) {
  char text[32];
  int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  return UTIL_writeAll(fd, text, static_cast<size_t>(n));
}

}  // namespace

extern "C" {

int UTIL_pidFileCreate(const char *path) {
  KAVO_REQUIRE("UTIL_pidFileCreate", path);
  if (pid_path) return fail(UTIL_R_PID_FILE_ALREADY_CREATED);
  int fd = -1;
  for (int budget = kCreateRetries;; --budget) {
    if (!clear_old_file(path)) return 0;
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPidFileMode);
    if (fd >= 0) break;
    if (errno != EEXIST || budget <= 0)
      return KAVO_FAIL(fail(UTIL_R_OPEN_FAILED),
                       SYSerrPath(SYS_F_OPEN, errno, path));
  }
  // Nobody else can have it yet: the file is new.  The lock tells later
  // starters that this process still lives, even after its pid is reused.
  // A file left without its number would block every later start, so a
  // failed write removes it.  Its reason is that of a failed flush of the
  // number.
  if (flock(fd, LOCK_EX | LOCK_NB) < 0 || !write_pid(fd)) {
    SYSerrPath(SYS_F_WRITE, errno, path);
    close(fd);
    unlink(path);
    return fail(UTIL_R_FCLOSE_FAILED);
  }
  pid_path = new (std::nothrow) std::string(path);
  if (!pid_path) {
    close(fd);
    return fail(UTIL_R_STRDUP_FAILED);
  }
  pid_lock_fd = fd;
  static bool registered = false;
  if (!registered) registered = atexit(remove_at_exit) == 0;
  return 1;
}

int UTIL_pidFileRemove(void) {
  auto removal_failed = [](int reason, kavo::err::Site at = {}) {
    ERR_UTIL_error(UTIL_F_PID_FILE_REMOVE, reason, at.file, at.line);
    return 0;
  };
  if (!pid_path) return removal_failed(UTIL_R_NO_PID_FILE_TO_REMOVE);
  int pid = readPidFile(pid_path->c_str());
  if (pid == 0) return removal_failed(UTIL_R_PID_FILE_DOES_NOT_EXIST);
  if (pid < 0) return removal_failed(UTIL_R_CANNOT_READ_PID_FILE);
  if (pid != getpid()) return removal_failed(UTIL_R_PID_FILE_HAS_WRONG_PID);
  if (unlink(pid_path->c_str()) < 0)
    return KAVO_FAIL(removal_failed(UTIL_R_UNLINK_FAILED),
                     SYSerrPath(SYS_F_UNLINK, errno, pid_path->c_str()));
  delete pid_path;
  pid_path = nullptr;
  if (pid_lock_fd >= 0) close(pid_lock_fd);
  pid_lock_fd = -1;
  return 1;
}

}  // extern "C"

namespace kavo {

namespace {

// The one set of events of the process: a signal handler reaches nothing
// but globals.
DaemonEvents *g_events = nullptr;

void on_signal(int sig) {
  int saved = errno;
  if (g_events) {
    if (sig == SIGHUP) g_events->reload();
    if (sig == SIGTERM || sig == SIGINT) g_events->stop();
  }
  errno = saved;
}

// Adds one to an eventfd; a counter at its maximum is readable already.
void add_one(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

DaemonOptions daemon_read_options(int argc, char **argv, const char *program,
                                  SleepReading reading) {
  DaemonOptions options;
  int sleep_seconds = -1;
  int opt;
  while ((opt = getopt(argc, argv, "s:e")) != -1) {
    if (opt == 'e') {
      options.interactive = true;
      continue;
    }
    if (opt != 's') usage(program);
    char *end = nullptr;
    errno = 0;
    long n = strtol(optarg, &end, 10);
    if (errno != 0 || end == optarg || *end != '\0') usage(program);
    if (reading == SleepReading::kSigned32)
      n = static_cast<int32_t>(static_cast<uint32_t>(n));
    else if (n > INT_MAX || n < INT_MIN)
      usage(program);
    sleep_seconds = n < 0 ? -1 : static_cast<int>(n);
  }
  if (optind != argc) usage(program);
  if (sleep_seconds >= 0)
    options.exit_sleep = sleep_seconds;
  else if (options.interactive)
    options.exit_sleep = 0;
  return options;
}

void daemon_open_log(const char *program, const DaemonOptions &options) {
  LOG_setup(program, LOG_PID | (options.interactive ? LOG_PERROR : 0),
            LOG_USER);
}

bool daemon_create_pid_file(const char *relative_path,
                            void (*log_failure)(const char *text)) {
  char path[PATH_MAX];
  if (!UTIL_appendTopDir(path, sizeof path, relative_path))
    return log_failure("UTIL_appendTopDir() failed"), false;
  if (!UTIL_pidFileCreate(path))
    return log_failure("PID file creation failed"), false;
  return true;
}

void daemon_abnormal_pause(int sleep_seconds) {
  LOG_line(LOG_INFO, "Abnormal termination");
  if (sleep_seconds <= 0) return;
  LOG_line(LOG_INFO, "Sleeping for %d seconds before exit", sleep_seconds);
  sleep(static_cast<unsigned>(sleep_seconds));
}

DaemonEvents::~DaemonEvents() {
  if (g_events == this) g_events = nullptr;
}

bool DaemonEvents::open(bool with_signal_handlers) {
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  reload_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  KAVO_ENSURE(stop_fd_ && reload_fd_, false,
              SYSerrPath(SYS_F_OPEN, errno, "eventfd"));
  if (!with_signal_handlers) return true;
  g_events = this;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM})
    KAVO_ENSURE(UTIL_set_signal(sig, on_signal, SA_RESTART, 1), false,
                SYSerr(SYS_F_SIGACTION, errno));
  KAVO_ENSURE(signal(SIGPIPE, SIG_IGN) != SIG_ERR, false,
              SYSerr(SYS_F_SIGACTION, errno));
  return true;
}

void DaemonEvents::stop() {
  stopping_ = true;
  add_one(stop_fd_.get());
}

void DaemonEvents::reload() { add_one(reload_fd_.get()); }

bool DaemonEvents::stopping() const { return stopping_.load(); }

bool DaemonEvents::take_reload() {
  uint64_t count = 0;
  ssize_t n;
  do {
    n = read(reload_fd_.get(), &count, sizeof count);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof count) && count > 0;
}

}  // namespace kavo
