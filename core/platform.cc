/*
 * Starts and supervises child processes, waits on descriptors, and swaps files into place by
 * rename. Running a program chains the pieces: spawn forks and learns over a pipe whether exec
 * worked, the input is fed through a non-blocking pipe, and the wait reaps the child or kills it
 * once the time is up. Feeding and waiting share one deadline on the monotonic clock, so a slow
 * reader uses up the time left for the wait. Nothing is kept between calls; a pid returned by
 * spawn must still be waited for by the caller.
 */
#include "core/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/check.h"
#include "core/util_err.h"

extern char **environ;

namespace {

using kavo::Fd;

// Milliseconds on a clock that setting the system time does not move, so deadlines survive such
// changes. 2 s and 345678901 ns give 2345.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char *const argv[], const char *const envp[],
                             const int fds[3], int report_fd) {
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so each is put back to its default; the calls that
  // fail, as for SIGKILL, do no harm.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  // The report pipe must survive the dup2 calls below.
  if (report_fd <= 2) report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  int devnull = open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) {
    int source = fds[i] >= 0 ? fds[i] : devnull;
    if (source < 0 || dup2(source, i) < 0) {
      int err = errno;
      (void)!write(report_fd, &err, sizeof err);
      _exit(127);
    }
  }
  // Everything above 2 goes but the report pipe, which closes on exec.
  if (report_fd > 3) close_range(3, report_fd - 1, 0);
  // The report pipe itself is left open here, because a failed execve below still has to send its
  // errno through it.
  close_range(report_fd + 1, ~0U, 0);
  execve(argv[0], const_cast<char *const *>(argv),
         const_cast<char *const *>(envp ? envp : environ));
  // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
  // the parent, which would otherwise run or be flushed twice.
  int err = errno;
  (void)!write(report_fd, &err, sizeof err);
  _exit(127);
}

// Writes all of input to a child's pipe by the deadline (ms on the
// monotonic clock, < 0: none).  A child that stops reading must not hold
// the caller past its time-out once the pipe is full.  false with errno set.
bool feed_child(int fd, const char *data, size_t len, long long deadline) {
  // The two ends of a pipe have separate status flags, so the child's standard input stays
  // blocking.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n >= 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    long long left = deadline < 0 ? -1 : deadline - now_ms();
    if (deadline >= 0 && left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // A closed read end also counts as ready; the next write then fails with EPIPE and ends the
    // loop.
    int r = UTIL_pollOne(
        fd, POLLOUT, -1,
        left < 0 ? -1 : static_cast<int>(std::min(left, 1LL << 30)), nullptr);
    if (r == UTIL_POLL_FAILED) return false;
    if (r == UTIL_POLL_TIMEOUT) {
      errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

int replace_file(const char *path, const void *data, size_t len, mode_t mode,
                 bool durable) {
  // The directory is built once from a view of the path: assigning a
  // literal over a substring trips a -Wrestrict false positive of GCC 12
  // at -O3.
  std::string_view target(path);
  // "/etc/a" gives "/etc", "/a" gives "/", and a bare "a" gives ".".
  size_t slash = target.rfind('/');
  std::string dir(slash == std::string_view::npos ? "."
                  : slash == 0                    ? "/"
                                                  : target.substr(0, slash));
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string temp(target);
  temp += ".XXXXXX";
  Fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0)
    return KAVO_FAIL(0, SYSerrPath(SYS_F_MKSTEMP, errno, temp.c_str()));
  auto fail = [&](int function, kavo::err::Site at = {}) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    unlink(temp.c_str());
    UTIL_systemError(function, err, path, at.file, at.line);
    return 0;
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without the umask being
  // applied.
  if (fchmod(fd.get(), mode) < 0) return fail(SYS_F_FCHMOD);
  if (!UTIL_writeAll(fd.get(), data, len)) return fail(SYS_F_WRITE);
  // The data must reach the disk before the rename does, or a crash could leave the new name on
  // incomplete contents.
  if (durable && fsync(fd.get()) < 0) return fail(SYS_F_WRITE);
  // release gives up ownership before the close, so the destructor cannot close the same number
  // again.
  if (close(fd.release()) < 0) return fail(SYS_F_CLOSE);
  if (rename(temp.c_str(), path) < 0) return fail(SYS_F_RENAME);
  if (!durable) return 1;
  // Syncing the directory makes the rename itself durable. A failure here returns 0 although the
  // new file is already in place.
  Fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || fsync(dir_fd.get()) < 0)
    return KAVO_FAIL(0, SYSerrPath(SYS_F_OPEN, errno, dir.c_str()));
  return 1;
}

}  // namespace

extern "C" {

pid_t UTIL_spawn(const char *const argv[], const char *const envp[],
                 const UTIL_CHILD_FDS *fds) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0)
    return KAVO_FAIL(-1, SYSerrPath(SYS_F_FORK, errno, argv[0]));
  Fd report_read(report[0]), report_write(report[1]);
  int child_fds[3] = {fds ? fds->in : -1, fds ? fds->out : -1,
                      fds ? fds->err : -1};
  pid_t pid = fork();
  if (pid < 0) return KAVO_FAIL(-1, SYSerrPath(SYS_F_FORK, errno, argv[0]));
  if (pid == 0) exec_child(argv, envp, child_fds, report_write.get());
  // The parent's copy of the write end must go first, or the read below would never see end of
  // file. A successful exec closes the child's copy and the read returns 0; a failed one delivers
  // an errno.
  report_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    // The child that could not exec is reaped here, as the caller gets no pid to wait for.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return KAVO_FAIL(-1, SYSerrPath(SYS_F_EXECVP, err, argv[0]));
  }
  return pid;
}

int UTIL_waitChild(pid_t pid, int timeout_seconds, int *status) {
  long long deadline = now_ms() + timeout_seconds * 1000LL;
  int wstatus = 0;
  for (;;) {
    // Without a limit waitpid blocks; otherwise it polls about every 10 ms. A time-out of 0 checks
    // once, then kills a child still running.
    pid_t r = waitpid(pid, &wstatus, timeout_seconds < 0 ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      SYSerr(SYS_F_WAITPID, errno);
      return 0;
    }
    if (now_ms() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait ends soon and leaves no zombie.
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      return KAVO_FAIL(0, SYSerr(SYS_F_WAITPID, ETIMEDOUT));
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (status) *status = wstatus;
  return 1;
}

int UTIL_runProgram(const char *const argv[], const void *input,
                    size_t input_len, int timeout_seconds) {
  int pipe_fds[2] = {-1, -1};
  if (input && pipe2(pipe_fds, O_CLOEXEC) < 0)
    return KAVO_FAIL(0, SYSerrPath(SYS_F_FORK, errno, argv[0]));
  Fd in_read(pipe_fds[0]), in_write(pipe_fds[1]);
  UTIL_CHILD_FDS fds = {in_read.get(), -1, -1};
  pid_t pid = UTIL_spawn(argv, nullptr, &fds);
  if (pid < 0) return 0;
  // With the parent's read end closed, a write after the child has gone fails with EPIPE instead
  // of filling a pipe nobody reads.
  in_read.reset();
  // A child that stops reading early must not kill us with SIGPIPE.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const long long deadline =
      timeout_seconds < 0 ? -1 : now_ms() + timeout_seconds * 1000LL;
  bool fed =
      !input || feed_child(in_write.get(), static_cast<const char *>(input),
                           input_len, deadline);
  int feed_errno = errno;
  // Closing the write end gives the child its end of input, which it may need before it can exit.
  in_write.reset();
  struct timespec none = {0, 0};
  // Takes a SIGPIPE left pending by the writes without waiting; unblocking it first would deliver
  // it.
  sigtimedwait(&pipe_set, nullptr, &none);
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The child gets what is left of the same time-out (none left: it is
  // stopped at once).
  int wait_seconds = timeout_seconds;
  if (deadline >= 0) {
    long long left = deadline - now_ms();
    // Rounded up to whole seconds: 1500 ms left waits 2 s, 1 ms waits 1 s.
    wait_seconds = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
  }
  int status = 0;
  if (!UTIL_waitChild(pid, wait_seconds, &status)) return 0;
  // Checked only after the wait, so the child is reaped even when feeding failed.
  if (!fed) return KAVO_FAIL(0, SYSerrPath(SYS_F_WRITE, feed_errno, argv[0]));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string what =
        std::string(argv[0]) + ": " +
        (WIFEXITED(status)
             ? "exit status " + std::to_string(WEXITSTATUS(status))
             : "signal " + std::to_string(WTERMSIG(status)));
    SYSerrPath(SYS_F_WAITPID, EIO, what.c_str());
    return 0;
  }
  return 1;
}

int UTIL_pollOne(int fd, short events, int wake_fd, int timeout_ms,
                 short *revents) {
  long long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  struct pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  nfds_t count = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      // Recomputed on each pass, so repeated signals cannot stretch the wait.
      long long remaining = deadline - now_ms();
      left = remaining > 0 ? static_cast<int>(remaining) : 0;
    }
    int r = poll(fds, count, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return UTIL_POLL_FAILED;
    }
    if (r == 0) return UTIL_POLL_TIMEOUT;
    // The wake descriptor wins when both are ready, and revents is then left unwritten.
    if (count == 2 && fds[1].revents) return UTIL_POLL_WOKEN;
    if (revents) *revents = fds[0].revents;
    return UTIL_POLL_READY;
  }
}

int UTIL_isPathComponent(const char *name) {
  if (!name || !*name) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and count
  // as control characters.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
       *p; ++p)
    if (*p == '/' || *p < 0x20 || *p == 0x7f) return 0;
  return 1;
}

// Meant for blocking descriptors: EAGAIN ends it with 0, possibly after part of the data was
// written.
int UTIL_writeAll(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

int UTIL_replaceFile(const char *path, const void *data, size_t len,
                     mode_t mode) {
  return replace_file(path, data, len, mode, true);
}

int UTIL_replaceFileUnsynced(const char *path, const void *data, size_t len,
                             mode_t mode) {
  return replace_file(path, data, len, mode, false);
}

}  // extern "C"
