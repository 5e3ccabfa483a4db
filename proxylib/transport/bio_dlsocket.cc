#include "proxylib/transport/bio_dlsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>

#include "core/check.h"
#include "core/platform.h"
#include "core/util_err.h"

namespace {

// The filter's private data; lives as long as its BIO.
struct DlsocketData {
  int64_t deadline = 0;  // monotonic seconds; only with deadline_set
  int64_t op_timeout = 0;
  bool op_timeout_set = false;
  bool deadline_set = false;
  DLSOCKET_CANCEL_CB cancel = nullptr;
  int wake_fd = -1;
  // The descriptor last found non-blocking: checking it again on every
  // call would cost a system call per transfer for nothing.
  int checked_fd = -1;
  // The reads' rate floor (only with rate_set): the bytes read since
  // window_start.  Milliseconds of the monotonic clock: a window of whole
  // seconds would begin anywhere within its first second.
  bool rate_set = false;
  int64_t rate = 0;
  int64_t window_ms = 0;
  int64_t window_start_ms = 0;
  int64_t window_bytes = 0;
};

int64_t monotonic_ms() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) abort();
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Checks the rate floor before a read waits for the peer: the data that
// is there has been taken, so a window that is over and brought too little
// is the peer's doing.  A window that was kept starts the next one.
bool rate_kept(DlsocketData *d) {
  if (!d->rate_set) return true;
  int64_t now = monotonic_ms();
  if (now < d->window_start_ms + d->window_ms) return true;
  if (d->window_bytes * 1000 < d->rate * d->window_ms) return false;
  d->window_start_ms = now;
  d->window_bytes = 0;
  return true;
}

void count_read(DlsocketData *d, int n) {
  if (d->rate_set && monotonic_ms() >= d->window_start_ms) d->window_bytes += n;
}

// What differs between the read and the write loop.
struct Direction {
  int function;      // UTIL function code of the loop
  int next_failure;  // reason when the next BIO fails without a retry
  bool writing;
};

constexpr Direction kRead = {UTIL_F_DLSOCKET_READ, UTIL_R_NEXT_BIO_READ_FAILURE,
                             false};
constexpr Direction kWrite = {UTIL_F_DLSOCKET_WRITE,
                              UTIL_R_NEXT_BIO_WRITE_FAILURE, true};

DlsocketData *data_of(BIO *b) {
  return static_cast<DlsocketData *>(BIO_get_data(b));
}

// The socket under the chain, checked to be non-blocking: a blocking one
// would make every limit of this filter meaningless.  -1 with the failure
// queued.
int nonblocking_socket(DlsocketData *d, BIO *next, int function,
                       kavo::err::Site at = {}) {
  int fd = -1;
  if (BIO_get_fd(next, &fd) < 0 || fd < 0)
    return KAVO_FAIL(
        -1, ERR_UTIL_error(function, UTIL_R_CANNOT_GET_SOCKET_HANDLE, at.file,
                           at.line));
  if (fd == d->checked_fd) return fd;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    ERR_SYS_error(SYS_F_FCNTL, errno, at.file, at.line);
    ERR_UTIL_error(UTIL_F_DLSOCKET, UTIL_R_FCNTL_FAILED, at.file, at.line);
    return -1;
  }
  if (!(flags & O_NONBLOCK))
    return KAVO_FAIL(
        -1, ERR_UTIL_error(UTIL_F_DLSOCKET, UTIL_R_SOCKET_WOULD_BLOCK, at.file,
                           at.line));
  d->checked_fd = fd;
  return fd;
}

// The poll events the next BIO needs before a retry can progress; 0 with
// the failure queued when it asks for something we cannot wait on.
short retry_events(BIO *next, const Direction &dir) {
  if (!BIO_should_retry(next))
    return KAVO_FAIL(0, UTILerr(dir.function, dir.next_failure));
  short events = 0;
  if (BIO_should_read(next)) events |= POLLIN;
  if (BIO_should_write(next)) events |= POLLOUT;
  if (BIO_should_io_special(next)) {
    int reason = 0;
    if (BIO_get_retry_BIO(next, &reason) == nullptr)
      return KAVO_FAIL(
          0, UTILerr(dir.function, UTIL_R_CAN_NOT_GET_SPECIAL_RETRY_REASON));
    if (reason != BIO_RR_CONNECT)
      return KAVO_FAIL(
          0, UTILerr(dir.function, UTIL_R_UNKNOWN_SPECIAL_RETRY_REASON));
    events |= POLLOUT;
  }
  if (events == 0) UTILerr(dir.function, UTIL_R_NO_ACTION_TO_RETRY);
  return events;
}

int poll_milliseconds(int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds >= INT_MAX / 1000) return INT_MAX;
  return static_cast<int>(seconds * 1000);
}

// One wait on the socket and the wake-up descriptor; a UTIL_POLL_* result,
// or kInterrupted.  Unlike UTIL_pollOne it is not resumed after a signal:
// servgate ends a request thread's wait with a signal so that the next pass
// asks the cancel callback again.
constexpr int kInterrupted = -2;

int poll_once(int fd, short events, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  int r = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (r < 0) return errno == EINTR ? kInterrupted : UTIL_POLL_FAILED;
  if (r == 0) return UTIL_POLL_TIMEOUT;
  return wake_fd >= 0 && fds[1].revents ? UTIL_POLL_WOKEN : UTIL_POLL_READY;
}

// Waits until the socket can make progress or a signal arrives.  1 to go
// on with the next pass, 0 with the failure queued.  A read under a rate
// floor waits at most to the end of its window, then goes on to the pass
// that checks it.
int wait_for(const DlsocketData &d, int fd, short events, int64_t op_limit,
             const Direction &dir) {
  int64_t now = UTIL_monotonicTime(nullptr);
  int timeout_ms = -1;
  if (d.op_timeout_set)
    timeout_ms = poll_milliseconds(op_limit - now);
  else if (d.deadline_set)
    timeout_ms = poll_milliseconds(d.deadline - now);
  bool window_ends_first = false;
  if (!dir.writing && d.rate_set) {
    int64_t to_window_end =
        std::max<int64_t>(d.window_start_ms + d.window_ms - monotonic_ms(), 0);
    if (timeout_ms < 0 || to_window_end < timeout_ms) {
      window_ends_first = true;
      timeout_ms = static_cast<int>(std::min<int64_t>(to_window_end, INT_MAX));
    }
  }
  switch (poll_once(fd, events, d.wake_fd, timeout_ms)) {
    case UTIL_POLL_READY:
    case kInterrupted:
      return 1;
    case UTIL_POLL_WOKEN:
      return KAVO_FAIL(0, UTILerr(dir.function, UTIL_R_OPERATION_CANCELED));
    case UTIL_POLL_TIMEOUT:
      if (window_ends_first) return 1;
      UTILerr(dir.function, d.op_timeout_set ? UTIL_R_OPERATION_TIMEOUT
                                             : UTIL_R_TOTAL_TIMEOUT);
      return 0;
    default:
      SYSerr(SYS_F_SELECT, errno);
      UTILerr(dir.function, UTIL_R_SELECT_FAILED);
      return 0;
  }
}

// The buffers of one transfer, used up from the front as bytes move.
class Pieces {
 public:
  Pieces(char *buf, int len) {
    if (buf == nullptr || len <= 0) return;
    pieces_[0] = {buf, static_cast<size_t>(len)};
    count_ = 1;
    total_ = len;
  }
  // An unusable vector (too many buffers, too many bytes, a null buffer)
  // makes an empty transfer.
  explicit Pieces(const DLSOCKET_VEC *vec) {
    if (vec == nullptr || vec->count < 0 || vec->count > DLSOCKET_VEC_MAX ||
        (vec->count > 0 && vec->iov == nullptr))
      return;
    size_t total = 0;
    int count = 0;
    for (int i = 0; i < vec->count; ++i) {
      const iovec &piece = vec->iov[i];
      if (piece.iov_len == 0) continue;
      if (piece.iov_base == nullptr || piece.iov_len > INT_MAX - total) return;
      total += piece.iov_len;
      pieces_[count++] = piece;
    }
    count_ = count;
    total_ = static_cast<int>(total);
  }

  int total() const { return total_; }
  int left() const { return count_ - first_; }
  iovec *front() { return pieces_ + first_; }

  void advance(size_t n) {
    while (n > 0 && first_ < count_) {
      iovec &piece = pieces_[first_];
      size_t step = std::min(n, piece.iov_len);
      piece.iov_base = static_cast<char *>(piece.iov_base) + step;
      piece.iov_len -= step;
      n -= step;
      if (piece.iov_len == 0) ++first_;
    }
  }

 private:
  iovec pieces_[DLSOCKET_VEC_MAX];
  int first_ = 0;
  int count_ = 0;
  int total_ = 0;
};

// Whether the next BIO is a plain socket, whose descriptor can take
// several buffers in one system call.
bool plain_socket(BIO *next) {
  return next != nullptr && BIO_method_type(next) == BIO_TYPE_SOCKET;
}

// One pass through the next BIO, into or out of the first buffer left; as
// BIO_read or BIO_write.
int move_front(BIO *next, Pieces &pieces, const Direction &dir) {
  iovec *piece = pieces.front();
  int len = static_cast<int>(piece->iov_len);
  return dir.writing ? BIO_write(next, piece->iov_base, len)
                     : BIO_read(next, piece->iov_base, len);
}

// One pass writing every buffer left with one system call on the socket
// under a plain socket BIO; the count, or -1 with errno set.
int write_vector(int fd, Pieces &pieces) {
  return static_cast<int>(writev(fd, pieces.front(), pieces.left()));
}

// As retry_events, for a failed write_vector: the errors that the socket
// BIO would have turned into a retry wait for writing.
short vector_retry_events(int error, const Direction &dir) {
  if (!BIO_sock_non_fatal_error(error))
    return KAVO_FAIL(0, UTILerr(dir.function, dir.next_failure));
  return POLLOUT;
}

// Moves at least min bytes through the next BIO, and up to all the pieces
// hold when the next BIO hands them over without a wait; the count, or -1
// on failure.
int transfer(BIO *b, Pieces &pieces, int min, const Direction &dir) {
  DlsocketData *d = data_of(b);
  if (d == nullptr)
    return KAVO_FAIL(-1, UTILerr(dir.function, UTIL_R_BIO_NOT_INITIALIZED));
  BIO *next = BIO_next(b);
  if (next == nullptr || min <= 0 || pieces.total() < min) return 0;
  BIO_clear_retry_flags(b);
  int fd = nonblocking_socket(d, next, dir.function);
  if (fd < 0) return -1;
  const bool vectored = dir.writing && pieces.left() > 1 && plain_socket(next);

  int64_t op_limit = 0;
  if (d->op_timeout_set) {
    op_limit = UTIL_monotonicTime(nullptr) + d->op_timeout;
    if (d->deadline_set && d->deadline < op_limit) op_limit = d->deadline;
  }

  int done = 0;
  while (done < min) {
    if (d->cancel != nullptr && d->cancel() != 0)
      return KAVO_FAIL(-1, UTILerr(dir.function, UTIL_R_OPERATION_CANCELED));
    int64_t now = UTIL_monotonicTime(nullptr);
    if (d->deadline_set && d->deadline <= now)
      return KAVO_FAIL(-1, UTILerr(dir.function, UTIL_R_TOTAL_TIMEOUT));
    if (d->op_timeout_set && op_limit <= now)
      return KAVO_FAIL(-1, UTILerr(dir.function, UTIL_R_OPERATION_TIMEOUT));
    int n = vectored ? write_vector(fd, pieces) : move_front(next, pieces, dir);
    if (n > 0) {
      done += n;
      pieces.advance(static_cast<size_t>(n));
      if (!dir.writing) count_read(d, n);
      continue;
    }
    if (n == 0)
      return KAVO_FAIL(-1, UTILerr(dir.function, UTIL_R_BIO_SOCKET_CLOSED));
    if (n == -2)
      return KAVO_FAIL(
          -1,
          UTILerr(dir.function, UTIL_R_OPERATION_NOT_IMPLEMENTED_IN_NEXT_BIO));
    short events =
        vectored ? vector_retry_events(errno, dir) : retry_events(next, dir);
    if (events == 0) return -1;
    if (!dir.writing && !rate_kept(d))
      return KAVO_FAIL(
          -1, UTILerr(dir.function, UTIL_R_TRANSFER_BELOW_MINIMUM_RATE));
    if (!wait_for(*d, fd, events, op_limit, dir)) return -1;
  }
  return done;
}

int dlsocket_write(BIO *b, const char *buf, int len) {
  Pieces pieces(const_cast<char *>(buf), len);
  return transfer(b, pieces, len, kWrite);
}

int dlsocket_read(BIO *b, char *buf, int len) {
  Pieces pieces(buf, len);
  return transfer(b, pieces, len, kRead);
}

long dlsocket_read_span(BIO *b, const DLSOCKET_SPAN *span) {
  if (span == nullptr) return 0;
  Pieces pieces(static_cast<char *>(span->buf), span->max);
  return transfer(b, pieces, span->min, kRead);
}

long dlsocket_write_vec(BIO *b, const DLSOCKET_VEC *vec) {
  // Anything but a plain socket below is left to the caller, as is a
  // filter without its data, so that BIO_write reports that as usual.
  if (data_of(b) == nullptr || !plain_socket(BIO_next(b))) return -2;
  Pieces pieces(vec);
  return transfer(b, pieces, pieces.total(), kWrite);
}

int dlsocket_puts(BIO *b, const char *str) {
  if (str == nullptr) return 0;
  return dlsocket_write(b, str, static_cast<int>(strlen(str)));
}

long forward(BIO *b, int cmd, long larg, void *parg) {
  BIO *next = BIO_next(b);
  return next ? BIO_ctrl(next, cmd, larg, parg) : 0;
}

void set_min_rate(DlsocketData *d, const DLSOCKET_MIN_RATE *rate) {
  d->rate_set = rate != nullptr && rate->bytes_per_second > 0;
  if (!d->rate_set) return;
  d->rate = rate->bytes_per_second;
  d->window_ms = std::max<int64_t>(rate->window, 1) * 1000;
  d->window_start_ms =
      monotonic_ms() + std::max<int64_t>(rate->grace, 0) * 1000;
  d->window_bytes = 0;
}

long dlsocket_ctrl(BIO *b, int cmd, long larg, void *parg) {
  DlsocketData *d = data_of(b);
  switch (cmd) {
    case BIO_C_SET_DLSOCKET_DEADLINE:
      if (d) {
        d->deadline = UTIL_monotonicTime(nullptr) + larg;
        d->deadline_set = true;
      }
      return 1;
    case BIO_C_SET_DLSOCKET_TIMEOUT:
      if (d) {
        d->op_timeout = larg;
        d->op_timeout_set = true;
      }
      return 1;
    case BIO_C_SET_DLSOCKET_CANCEL:
      if (d) d->cancel = reinterpret_cast<DLSOCKET_CANCEL_CB>(parg);
      return 1;
    case BIO_C_SET_DLSOCKET_WAKEUP:
      if (d) d->wake_fd = larg >= 0 && larg <= INT_MAX ? int(larg) : -1;
      return 1;
    case BIO_C_SET_DLSOCKET_MIN_RATE:
      if (d) set_min_rate(d, static_cast<const DLSOCKET_MIN_RATE *>(parg));
      return 1;
    case BIO_C_DLSOCKET_READ_SPAN:
      return dlsocket_read_span(b, static_cast<const DLSOCKET_SPAN *>(parg));
    case BIO_C_DLSOCKET_WRITE_VEC:
      return dlsocket_write_vec(b, static_cast<const DLSOCKET_VEC *>(parg));
    case BIO_CTRL_RESET:
    case BIO_CTRL_INFO:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_DO_STATE_MACHINE: {
      BIO_clear_retry_flags(b);
      long ret = forward(b, cmd, larg, parg);
      BIO_copy_next_retry(b);
      return ret;
    }
    default:
      return forward(b, cmd, larg, parg);
  }
}

long dlsocket_callback_ctrl(BIO *b, int cmd, BIO_info_cb *fp) {
  BIO *next = BIO_next(b);
  return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

int dlsocket_create(BIO *b) {
  auto *d = new (std::nothrow) DlsocketData;
  if (d == nullptr) return 0;
  BIO_set_data(b, d);
  BIO_set_init(b, 1);
  return 1;
}

int dlsocket_destroy(BIO *b) {
  if (b == nullptr) return 0;
  delete data_of(b);
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  BIO_clear_flags(b, ~0);
  return 1;
}

BIO_METHOD *make_method() {
  BIO_METHOD *m = BIO_meth_new(BIO_TYPE_DLSOCKET, "dlsocket");
  if (m == nullptr || !BIO_meth_set_write(m, dlsocket_write) ||
      !BIO_meth_set_read(m, dlsocket_read) ||
      !BIO_meth_set_puts(m, dlsocket_puts) ||
      !BIO_meth_set_ctrl(m, dlsocket_ctrl) ||
      !BIO_meth_set_create(m, dlsocket_create) ||
      !BIO_meth_set_destroy(m, dlsocket_destroy) ||
      !BIO_meth_set_callback_ctrl(m, dlsocket_callback_ctrl)) {
    BIO_meth_free(m);
    return nullptr;
  }
  return m;
}

}  // namespace

extern "C" {

const BIO_METHOD *BIO_s_dlsocket(void) {
  // Made once and kept for the life of the process, as OpenSSL's own are.
  static BIO_METHOD *method = make_method();
  return method;
}

int64_t UTIL_monotonicTime(int64_t *now) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) abort();
  int64_t seconds = ts.tv_sec;
  if (now != nullptr) *now = seconds;
  return seconds;
}

int DLSOCKET_newWakeup(void) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) SYSerrPath(SYS_F_OPEN, errno, "eventfd");
  return fd;
}

int DLSOCKET_fireWakeup(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // A counter at its maximum is already readable: the goal is reached.
  return n == static_cast<ssize_t>(sizeof one) || (n < 0 && errno == EAGAIN);
}

}  // extern "C"
