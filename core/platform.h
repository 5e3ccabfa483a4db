// Small system helpers that every module uses one way: starting child
// programs, waiting on one descriptor, checking names that come from
// outside before they become path components, and replacing files durably.
#ifndef KAVO_CORE_PLATFORM_H
#define KAVO_CORE_PLATFORM_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Descriptors a child gets as its standard input, output and error; -1
// gives it /dev/null.
typedef struct {
  int in;
  int out;
  int err;
} UTIL_CHILD_FDS;

// Starts argv[0] (a path; no shell, no PATH search) with argv and the given
// environment (null: the caller's).  The child gets an empty signal mask,
// default dispositions and no descriptors above 2.  Returns the pid, or -1
// with the failure queued (a failed exec is reported here, not as a child
// that exits 127).
pid_t UTIL_spawn(const char *const argv[], const char *const envp[],
                 const UTIL_CHILD_FDS *fds);

// Waits for the child; timeout_seconds < 0 waits without limit, otherwise
// a child still running then is killed.  Returns 1 with the wait status in
// *status, 0 with the failure queued (a time-out as waitpid's ETIMEDOUT).
int UTIL_waitChild(pid_t pid, int timeout_seconds, int *status);

// Runs argv to its end, feeding it input (may be null) on standard input
// and discarding its output.  1 only when it exited with status 0; any
// other end is queued under waitpid with the status as data.
int UTIL_runProgram(const char *const argv[], const void *input,
                    size_t input_len, int timeout_seconds);

// The results of UTIL_pollOne.
#define UTIL_POLL_READY 1
#define UTIL_POLL_TIMEOUT 0
#define UTIL_POLL_WOKEN 2
#define UTIL_POLL_FAILED (-1)

// Waits until fd has one of events (POLLIN, POLLOUT), the wake descriptor
// (-1 for none) turns readable, or timeout_ms passes (-1: no limit).  EINTR
// is retried with the time that is left.  revents may be null.
int UTIL_pollOne(int fd, short events, int wake_fd, int timeout_ms,
                 short *revents);

// 1 when name can be one path component: not empty, no "/", not "." or
// "..", no control characters.
int UTIL_isPathComponent(const char *name);

// Replaces path with data so that a crash leaves the old or the new file,
// never a mix: a temporary file in the same directory, fsync, rename, fsync
// of the directory.  The new file gets mode.  1, or 0 with the failure
// queued as a system error naming the path.
int UTIL_replaceFile(const char *path, const void *data, size_t len,
                     mode_t mode);

// The same rename into place without waiting for the disk: every reader
// sees the old file or the new one whole, but a crash may leave either, an
// empty one or a torn one.  Only for files whose loss costs work that is
// done again, read by code that checks what it reads.
int UTIL_replaceFileUnsynced(const char *path, const void *data, size_t len,
                             mode_t mode);

// Writes all of len bytes, retrying short writes and EINTR; 1 or 0 (errno
// set, nothing queued).
int UTIL_writeAll(int fd, const void *data, size_t len);

#ifdef __cplusplus
}

#include <unistd.h>

#include <utility>

namespace kavo {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace kavo
#endif

#endif
