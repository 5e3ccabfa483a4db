// timequery: asks a host's time service (RFC 868 over TCP) for its time
// and prints how many seconds the local clock differs from it.  Monitoring
// scripts run it, so it must end on its own: connecting and reading have a
// time-out.
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "core/cursor.h"
#include "core/ptr.h"
#include "timequery/timecount.h"

namespace {

constexpr const char *kService = "time";
constexpr int kConnectTimeoutMs = 5000;
constexpr int kReadTimeoutMs = 5000;
constexpr size_t kAnswerSize = 4;

// Closes the descriptor without touching errno, which is still to be
// reported.
void close_keep_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Waits for the events within the deadline; false with errno set
// (ETIMEDOUT when the time ran out).
bool wait_for(int fd, short events,
              std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Connects a non-blocking socket within the time-out; false with errno
// set.
bool connect_within(int fd, const addrinfo *a) {
  if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(kConnectTimeoutMs);
  if (!wait_for(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  errno = error;
  return error == 0;
}

// The first address that accepts a connection; exits when none does, with
// the step that failed last.
int connect_any(const addrinfo *list) {
  const char *cause = "connect";
  for (const addrinfo *a = list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    a->ai_protocol);
    if (fd < 0) {
      cause = "socket";
      continue;
    }
    if (connect_within(fd, a)) return fd;
    close_keep_errno(fd);
    cause = "connect";
  }
  err(1, "%s", cause);
}

// Reads the whole answer, which may come in pieces; exits on a failure,
// a time-out or an answer cut short.
void read_answer(int fd, unsigned char (&answer)[kAnswerSize]) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(kReadTimeoutMs);
  size_t got = 0;
  while (got < kAnswerSize) {
    if (!wait_for(fd, POLLIN, deadline)) err(1, "Could not read data");
    ssize_t n = read(fd, answer + got, kAnswerSize - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      // The server closed early: no system error explains it.
      errx(1, "Could not read data: %zu of %zu bytes", got, kAnswerSize);
    } else if (errno != EINTR && errno != EAGAIN) {
      err(1, "Could not read data");
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s host\n", argv[0]);
    return 1;
  }
  const char *host = argv[1];
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(host, kService, &hints, &found);
  if (rc != 0) errx(1, "%s: %s", gai_strerror(rc), host);
  kavo::AddrInfoPtr list(found);

  int fd = connect_any(list.get());
  unsigned char answer[kAnswerSize];
  read_answer(fd, answer);
  close(fd);

  uint32_t count = 0;
  kavo::Cursor(answer, sizeof answer).u32(&count);
  int64_t local = time(nullptr);
  int64_t remote = TIMECOUNT_toUnix(count, local);
  printf("%lu\n",
         static_cast<unsigned long>(TIMECOUNT_distance(local, remote)));
  return 0;
}
