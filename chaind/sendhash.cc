/*
 * Sends a hash text over TCP to the hosts of a list, one after another, on a detached background
 * thread, and marks the log line it belongs to once a host accepts it. sendHash first ends any
 * report still under way, then fills the shared State and starts the thread. The thread connects,
 * sends and reads through non-blocking sockets whose waits also listen to wake_fd, so
 * sendHashCancel can interrupt a slow host. The thread finishes by emptying State and clearing
 * running under the mutex, which is what sendHashCancel and the destructor wait for.
 */
#include "chaind/sendhash.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <string>
#include <string_view>

#include "chaind/logfile.h"
#include "core/check.h"
#include "core/dynwarning.h"
#include "core/platform.h"
#include "core/util_err.h"
#include "proxylib/transport/bio_dlsocket.h"

// One report at a time.  The thread owns hosts, hash and fd from its start
// until its cleanup; the controlling side owns wake_fd, which outlives the
// thread so that firing it can never race with its closing.
struct kavo::chaind::HashReport::State {
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::string hosts;
  std::string hash;
  int port = 0;
  kavo::Fd fd;
  // Position of the reported line's first character in the file behind fd; mark_line overwrites
  // exactly that byte.
  int64_t offset = 0;
  std::mutex *log_mutex = nullptr;
  kavo::Fd wake_fd;
};

namespace {

using Report = kavo::chaind::HashReport::State;

// Separators of the hosts text.
constexpr const char *kHostSeparators = ", \r\n\t";
// The one answer line that means the value was taken.
constexpr std::string_view kAccepted = "Ok\n";
// Longest answer line read.
constexpr size_t kMaxAnswer = 1023;
// Bounds a single wait, not the whole exchange: wait_for starts the full time again on every call.
constexpr int kTimeoutMs = SENDHASH_TIMEOUT_SECONDS * 1000;

// Why a step with one host ended.
enum class Step { kDone, kFailed, kCancelled };

// Waits until fd is ready for events or the controlling side fires wake_fd. A timeout is put on
// the error queue, so the alert logged by report_to can show the reason.
Step wait_for(int fd, short events, int wake_fd) {
  switch (UTIL_pollOne(fd, events, wake_fd, kTimeoutMs, nullptr)) {
    case UTIL_POLL_READY:
      return Step::kDone;
    case UTIL_POLL_WOKEN:
      return Step::kCancelled;
    case UTIL_POLL_TIMEOUT:
      SYSerr(SYS_F_POLL, ETIMEDOUT);
      return Step::kFailed;
    default:
      return Step::kFailed;
  }
}

Step connect_to(int fd, const std::string &host, int port, int wake_fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return KAVO_FAIL(Step::kFailed, SYSerr(SYS_F_INET_PTON, EINVAL));
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
    return Step::kDone;
  if (errno != EINPROGRESS)
    return KAVO_FAIL(Step::kFailed, SYSerr(SYS_F_CONNECT, errno));
  // A non-blocking connect is finished when the socket becomes writable, but a refused one ends
  // the wait too. Only SO_ERROR below tells success from failure.
  Step step = wait_for(fd, POLLOUT, wake_fd);
  if (step != Step::kDone) return step;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return KAVO_FAIL(Step::kFailed, SYSerr(SYS_F_CONNECT, err));
  return Step::kDone;
}

Step send_all(int fd, std::string_view data, int wake_fd) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN)
      return KAVO_FAIL(Step::kFailed, SYSerr(SYS_F_SEND, errno));
    Step step = wait_for(fd, POLLOUT, wake_fd);
    if (step != Step::kDone) return step;
  }
  return Step::kDone;
}

// Reads up to and including the first "\n", at most kMaxAnswer bytes, or
// what came before the peer closed.
Step read_line(int fd, std::string &line, int wake_fd) {
  line.clear();
  char c;
  while (line.size() < kMaxAnswer && (line.empty() || line.back() != '\n')) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 1) {
      line += c;
      continue;
    }
    // The peer closed. Bytes received so far still count as an answer, and only an empty one is an
    // error; a bare "Ok" without its newline thus gets back to report_to and is refused there.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN)
      return KAVO_FAIL(Step::kFailed, SYSerr(SYS_F_RECV, errno));
    Step step = wait_for(fd, POLLIN, wake_fd);
    if (step != Step::kDone) return step;
  }
  if (line.empty())
    return KAVO_FAIL(Step::kFailed, SYSerr(SYS_F_RECV, ECONNRESET));
  return Step::kDone;
}

// Control bytes (bits 5 and 6 both clear) become "." for the log.
std::string printable(std::string text) {
  // For example "No\n" is logged as "No.", since 0x0A & 0x60 is 0. Bytes 0x80 to 0x9f are replaced
  // as well, while 0x7f passes unchanged.
  for (char &c : text)
    if ((static_cast<unsigned char>(c) & 0x60) == 0) c = '.';
  return text;
}

// Turns the first character of the reported line from "." into "!".
// pwrite leaves the file position that the main thread writes at alone.
void mark_line(const Report &report) {
  std::lock_guard lock(*report.log_mutex);
  ssize_t n;
  do {
    n = pwrite(report.fd.get(), "!", 1, report.offset);
  } while (n < 0 && (errno == EINTR || errno == EAGAIN));
  if (n < 0)
    CHAIND_log(LOG_ALERT, 0, "write failed: %s",
               kavo::err::system_text(errno).c_str());
  else if (n == 0)
    CHAIND_log(LOG_ALERT, 0, "write failed: %s", "No data written");
}

// One host: connect, send, read the answer.  Step::kDone when it accepted.
Step report_to(const Report &report, const std::string &host) {
  kavo::Fd socket_fd(
      socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) {
    SYSerr(SYS_F_SOCKET, errno);
    CHAIND_log(LOG_ALERT, 1, "Connecting to hubrecorder at %s failed",
               host.c_str());
    // The alert has already taken in the queue; emptying it keeps this host's errors out of the
    // next host's alert.
    ERR_clear_error();
    return Step::kFailed;
  }
  Step step =
      connect_to(socket_fd.get(), host, report.port, report.wake_fd.get());
  if (step == Step::kCancelled) return step;
  if (step == Step::kFailed) {
    CHAIND_log(LOG_ALERT, 1, "Connecting to hubrecorder at %s failed",
               host.c_str());
    ERR_clear_error();
    return step;
  }
  // line first holds the request and is then reused for the answer, which works because send_all
  // is finished with it before read_line clears it.
  std::string line = report.hash + "\n";
  step = send_all(socket_fd.get(), line, report.wake_fd.get());
  if (step == Step::kDone)
    step = read_line(socket_fd.get(), line, report.wake_fd.get());
  if (step == Step::kCancelled) return step;
  if (step == Step::kFailed) {
    CHAIND_log(LOG_ALERT, 1, "No answer received from hubrecorder at %s",
               host.c_str());
    ERR_clear_error();
    return step;
  }
  if (line != kAccepted) {
    CHAIND_log(LOG_ALERT, 0,
               "Non-positive answer received from hubrecorder at %s: %s",
               host.c_str(), printable(line).c_str());
    return Step::kFailed;
  }
  return Step::kDone;
}

// Ends the thread's ownership. Once the mutex is released, sendHashCancel may return and State may
// be destroyed, so the thread must not touch report afterwards. wake_fd stays open for the
// controlling side to close.
void cleanup(Report &report) {
  std::lock_guard lock(report.mutex);
  report.hosts.clear();
  report.hash.clear();
  report.fd.reset();
  report.running = false;
  report.done.notify_all();
}

void *send_hash_thread(void *arg) {
  Report &report = *static_cast<Report *>(arg);
  bool marked = false;
  std::string_view hosts = report.hosts;
  while (!hosts.empty()) {
    size_t start = hosts.find_first_not_of(kHostSeparators);
    if (start == std::string_view::npos) break;
    hosts.remove_prefix(start);
    // With "a, b" the first pass finds end 1 and leaves ", b"; the second skips two separators and
    // takes "b", where end is npos and the rest is emptied.
    size_t end = hosts.find_first_of(kHostSeparators);
    std::string host(hosts.substr(0, end));
    hosts.remove_prefix(end == std::string_view::npos ? hosts.size() : end);
    Step step = report_to(report, host);
    if (step == Step::kCancelled) break;
    // Later hosts still get the hash after one has accepted it, and a failed host does not stop
    // the others; the mark is written only once.
    if (step == Step::kDone && !marked) {
      mark_line(report);
      marked = true;
    }
  }
  cleanup(report);
  return nullptr;
}

}  // namespace

namespace kavo::chaind {

HashReport::HashReport() : state_(std::make_unique<State>()) {}
HashReport::~HashReport() { sendHashCancel(); }

int HashReport::sendHash(const char *hosts, int port, const char *hash,
                         size_t len, LogFile &log, int64_t offset) {
  sendHashCancel();
  Report &report = *state_;
  {
    std::lock_guard lock(report.mutex);
    if (report.running || report.fd || report.wake_fd) abort();
    try {
      report.hosts = hosts;
      report.hash.assign(hash, len);
    } catch (const std::bad_alloc &) {
      report.hosts.clear();
      report.hash.clear();
      CHAIND_log(LOG_EMERG, 1, "sendHash() failed");
      return -1;
    }
    report.port = port;
    report.offset = offset;
    // The thread locks this mutex through the pointer, so log must outlive the running report.
    report.log_mutex = &log.mutex();
  }
  int err = 0;
  {
    std::lock_guard lock(log.mutex());
    // The duplicate keeps referring to this file even if the log is rotated and log switches to a
    // new descriptor meanwhile, so the mark still lands in the right file.
    report.fd.reset(fcntl(log.fd(), F_DUPFD_CLOEXEC, 0));
    if (!report.fd) err = errno;
  }
  if (report.fd) {
    report.wake_fd.reset(DLSOCKET_newWakeup());
    if (!report.wake_fd) err = errno;
  }
  if (err == 0) {
    // The thread takes no signals: they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator. Blocking before pthread_create leaves
    // no moment in which the thread could take a signal; the old mask is restored right after.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // Set before the thread exists: a quick thread could run cleanup before pthread_create
    // returns, and a later store of true would leave sendHashCancel waiting forever.
    report.running = true;
    pthread_t thread;
    err = pthread_create(&thread, nullptr, send_hash_thread, &report);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err == 0) {
      pthread_detach(thread);
      return 0;
    }
    report.running = false;
  }
  ERR_clear_error();
  CHAIND_log(LOG_EMERG, 0, "sendHash() failed: %s",
             kavo::err::system_text(err).c_str());
  // State must be empty again, or the next sendHash would abort on its checks.
  std::lock_guard lock(report.mutex);
  report.hosts.clear();
  report.hash.clear();
  report.fd.reset();
  report.wake_fd.reset();
  return -1;
}

void HashReport::sendHashCancel() {
  Report &report = *state_;
  std::unique_lock lock(report.mutex);
  if (report.running) DLSOCKET_fireWakeup(report.wake_fd.get());
  // Returns at once when no thread runs. While waiting it releases the mutex, which cleanup needs
  // to clear running.
  report.done.wait(lock, [&] { return !report.running; });
  if (!report.hosts.empty() || report.fd) abort();
  // A fired wakeup is dropped here; the next report makes its own, so an old cancel cannot stop
  // it.
  report.wake_fd.reset();
}

}  // namespace kavo::chaind
