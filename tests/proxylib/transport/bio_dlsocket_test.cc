#include "proxylib/transport/bio_dlsocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/ptr.h"
#include "core/util_err.h"

namespace {

int util_reason(unsigned long code) {
  return ERR_GET_LIB(code) == ERRLIB_number(&UTIL_error_library)
             ? ERR_GET_REASON(code)
             : 0;
}

// The newest UTIL reason on the queue, and the function it was raised in.
int newest_reason(std::string *function = nullptr) {
  const char *func = nullptr;
  unsigned long code =
      ERR_peek_last_error_all(nullptr, nullptr, &func, nullptr, nullptr);
  if (function) *function = func ? func : "";
  return util_reason(code);
}

using BioPtr = kavo::BioPtr;

// A filter over one end of a socketpair; the other end stays a plain
// descriptor for the test to play the peer with.
class Dlsocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    ERR_load_UTIL_strings();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    filter_.reset(BIO_new(BIO_s_dlsocket()));
    ASSERT_NE(filter_, nullptr);
    BIO_push(filter_.get(), BIO_new_socket(sv[0], BIO_CLOSE));
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    ERR_clear_error();
  }
  BIO *filter() { return filter_.get(); }
  void close_peer() {
    close(peer_);
    peer_ = -1;
  }

  BioPtr filter_;
  int peer_ = -1;
};

TEST_F(Dlsocket, MethodIdentity) {
  EXPECT_EQ(BIO_method_type(filter()), 0x215);
  EXPECT_STREQ(BIO_method_name(filter()), "dlsocket");
}

TEST_F(Dlsocket, MovesExactlyTheRequestedBytesBothWays) {
  // More than a socket buffer holds, so both loops have to wait and retry.
  const std::string data(4 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = read(peer_, buf.data(), buf.size())) > 0)
      received.append(buf.data(), n);
  });
  BIO_set_dlsocket_timeout(filter(), 10);
  EXPECT_EQ(BIO_write(filter(), data.data(), int(data.size())),
            int(data.size()));
  shutdown(BIO_get_fd(filter(), nullptr), SHUT_WR);
  reader.join();
  EXPECT_EQ(received, data);

  std::thread writer([&] {
    // Small pieces, so the filter has to gather them.
    for (size_t i = 0; i < data.size(); i += 1000) {
      size_t n = std::min<size_t>(1000, data.size() - i);
      ASSERT_EQ(write(peer_, data.data() + i, n), ssize_t(n));
    }
  });
  std::string back(data.size(), '\0');
  EXPECT_EQ(BIO_read(filter(), back.data(), int(back.size())),
            int(back.size()));
  writer.join();
  EXPECT_EQ(back, data);
}

// A span read waits for its minimum only, and takes what else is there.
TEST_F(Dlsocket, SpanReadTakesWhatIsThereBeyondTheMinimum) {
  BIO_set_dlsocket_timeout(filter(), 1);
  ASSERT_EQ(write(peer_, "abcdef", 6), 6);
  char buf[16] = {};
  DLSOCKET_SPAN span = {buf, 2, sizeof buf};
  EXPECT_EQ(BIO_dlsocket_read_span(filter(), &span), 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  std::thread writer([&] {
    ASSERT_EQ(write(peer_, "gh", 2), 2);
    ASSERT_EQ(write(peer_, "ij", 2), 2);
  });
  span = {buf, 4, sizeof buf};
  EXPECT_EQ(BIO_dlsocket_read_span(filter(), &span), 4);
  writer.join();
  EXPECT_EQ(std::string(buf, 4), "ghij");
  // The minimum is bounded by the operation's time-out like any read.
  ASSERT_EQ(write(peer_, "k", 1), 1);
  span = {buf, 2, sizeof buf};
  EXPECT_EQ(BIO_dlsocket_read_span(filter(), &span), -1);
  EXPECT_EQ(newest_reason(), UTIL_R_OPERATION_TIMEOUT);
  span = {buf, 0, sizeof buf};
  EXPECT_EQ(BIO_dlsocket_read_span(filter(), &span), 0);
}

// A vectored write resumes wherever the socket cut it.  With the smallest
// send buffer the kernel takes a stream's bytes in packets of a fixed size,
// so a stalled write returns a whole number of packets; the buffers are laid
// out so that every packet border falls inside a 4-byte header word.
TEST_F(Dlsocket, VectorWriteResumesInsideABuffer) {
  int fd = -1;
  BIO_get_fd(filter(), &fd);
  int sndbuf = 1;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  socklen_t size = sizeof sndbuf;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &size), 0);
  const size_t packet = size_t(sndbuf) / 2 - 64;
  ASSERT_GT(packet, 64u);

  std::vector<std::string> buffers;
  for (int i = 0; i < DLSOCKET_VEC_MAX / 2; ++i) {
    buffers.push_back(std::string{char(i), char(i + 1), char(i + 2), 'W'});
    buffers.push_back(std::string(packet - (i == 0 ? 6 : 4), char('a' + i)));
  }
  std::vector<iovec> iov;
  std::string expect;
  for (std::string &b : buffers) {
    iov.push_back({b.data(), b.size()});
    expect += b;
  }
  std::string received;
  std::thread reader([&] {
    // Small reads, so the writer stalls again and again.
    char buf[512];
    while (received.size() < expect.size()) {
      ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, size_t(n));
    }
  });
  BIO_set_dlsocket_timeout(filter(), 10);
  DLSOCKET_VEC vec = {iov.data(), int(iov.size())};
  EXPECT_EQ(BIO_dlsocket_write_vec(filter(), &vec), long(expect.size()));
  reader.join();
  EXPECT_EQ(received, expect);
}

// Failures read as those of BIO_write; a chain without a plain socket
// under the filter is left to the caller.
TEST_F(Dlsocket, VectorWriteFailuresAndOtherChains) {
  signal(SIGPIPE, SIG_IGN);
  char a[] = "abc", b[] = "defg";
  iovec iov[2] = {{a, 3}, {b, 4}};
  DLSOCKET_VEC vec = {iov, 2};
  std::string function;
  BIO_set_dlsocket_deadline(filter(), 0);
  EXPECT_EQ(BIO_dlsocket_write_vec(filter(), &vec), -1);
  EXPECT_EQ(newest_reason(&function), UTIL_R_TOTAL_TIMEOUT);
  EXPECT_EQ(function, "DLSOCKET_WRITE");
  BIO_set_dlsocket_deadline(filter(), 10);
  close_peer();
  EXPECT_EQ(BIO_dlsocket_write_vec(filter(), &vec), -1);
  EXPECT_EQ(newest_reason(&function), UTIL_R_NEXT_BIO_WRITE_FAILURE);
  EXPECT_EQ(function, "DLSOCKET_WRITE");
  ERR_clear_error();

  BioPtr over_mem(BIO_new(BIO_s_dlsocket()));
  BIO_push(over_mem.get(), BIO_new(BIO_s_mem()));
  EXPECT_EQ(BIO_dlsocket_write_vec(over_mem.get(), &vec), -2);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Dlsocket, PutsWritesTheStringWithoutItsNul) {
  EXPECT_EQ(BIO_puts(filter(), "hello"), 5);
  char buf[8] = {};
  EXPECT_EQ(read(peer_, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST_F(Dlsocket, EmptyRequestsMoveNothing) {
  char c;
  EXPECT_EQ(BIO_read(filter(), &c, 0), 0);
  EXPECT_EQ(BIO_write(filter(), &c, 0), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Dlsocket, ForwardsOtherControlsToTheSocket) {
  int fd = -1;
  EXPECT_GE(BIO_get_fd(filter(), &fd), 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(BIO_ctrl(filter(), BIO_CTRL_RESET, 0, nullptr), 1);
  BIO *lone = BIO_new(BIO_s_dlsocket());
  EXPECT_EQ(BIO_get_fd(lone, nullptr), 0);  // nothing to forward to
  char c = 0;
  EXPECT_EQ(BIO_read(lone, &c, 1), 0);
  BIO_free(lone);
}

TEST_F(Dlsocket, ZeroDeadlineFailsBeforeAnyByteMoves) {
  ASSERT_EQ(write(peer_, "abc", 3), 3);
  BIO_set_dlsocket_deadline(filter(), 0);
  char buf[3];
  std::string function;
  EXPECT_EQ(BIO_read(filter(), buf, 3), -1);
  EXPECT_EQ(newest_reason(&function), UTIL_R_TOTAL_TIMEOUT);
  EXPECT_EQ(function, "DLSOCKET_READ");
  EXPECT_EQ(BIO_write(filter(), "abc", 3), -1);
  EXPECT_EQ(newest_reason(&function), UTIL_R_TOTAL_TIMEOUT);
  EXPECT_EQ(function, "DLSOCKET_WRITE");
  // The filter keeps no failure state: new limits and it works again.
  BIO_set_dlsocket_deadline(filter(), 10);
  EXPECT_EQ(BIO_read(filter(), buf, 3), 3);
}

// Which reason an expiring wait gives, by the limits that are set.
struct LimitCase {
  long deadline;  // < 0: not set
  long timeout;   // < 0: not set
  int reason;
};

void PrintTo(const LimitCase &c, std::ostream *os) {
  if (c.deadline >= 0) *os << "deadline" << c.deadline << "s";
  if (c.deadline >= 0 && c.timeout >= 0) *os << "_";
  if (c.timeout >= 0) *os << "timeout" << c.timeout << "s";
}

class DlsocketLimits : public Dlsocket,
                       public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DlsocketLimits, SilentPeerEndsTheWait) {
  const LimitCase &c = GetParam();
  if (c.deadline >= 0) BIO_set_dlsocket_deadline(filter(), c.deadline);
  if (c.timeout >= 0) BIO_set_dlsocket_timeout(filter(), c.timeout);
  char buf[4];
  EXPECT_EQ(BIO_read(filter(), buf, sizeof buf), -1);
  EXPECT_EQ(newest_reason(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DlsocketLimits,
    ::testing::Values(LimitCase{1, -1, UTIL_R_TOTAL_TIMEOUT},
                      LimitCase{-1, 1, UTIL_R_OPERATION_TIMEOUT},
                      // The deadline comes first, but a set time-out names
                      // the expiring wait.
                      LimitCase{1, 30, UTIL_R_OPERATION_TIMEOUT}));

TEST_F(Dlsocket, TimeoutCountsPerOperation) {
  BIO_set_dlsocket_timeout(filter(), 1);
  ASSERT_EQ(write(peer_, "ab", 2), 2);
  char buf[2];
  EXPECT_EQ(BIO_read(filter(), buf, 2), 2);
  EXPECT_EQ(BIO_read(filter(), buf, 1), -1);
  EXPECT_EQ(newest_reason(), UTIL_R_OPERATION_TIMEOUT);
}

TEST_F(Dlsocket, PeerClosingMidReadIsSocketClosed) {
  ASSERT_EQ(write(peer_, "ab", 2), 2);
  close_peer();
  BIO_set_dlsocket_timeout(filter(), 10);
  char buf[4];
  EXPECT_EQ(BIO_read(filter(), buf, sizeof buf), -1);
  EXPECT_EQ(newest_reason(), UTIL_R_BIO_SOCKET_CLOSED);
}

TEST_F(Dlsocket, BlockingSocketIsRefused) {
  int fd = -1;
  BIO_get_fd(filter(), &fd);
  ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  char buf[1];
  std::string function;
  EXPECT_EQ(BIO_read(filter(), buf, 1), -1);
  EXPECT_EQ(newest_reason(&function), UTIL_R_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(function, "DLSOCKET");
}

TEST_F(Dlsocket, NoSocketUnderneathIsRefused) {
  BioPtr lone(BIO_new(BIO_s_dlsocket()));
  BIO_push(lone.get(), BIO_new(BIO_s_mem()));
  char buf[1];
  EXPECT_EQ(BIO_read(lone.get(), buf, 1), -1);
  EXPECT_EQ(newest_reason(), UTIL_R_CANNOT_GET_SOCKET_HANDLE);
}

// The rate floor of reads: a peer that keeps sending, but too little per
// window, is cut at the end of a window however long the time-out; one
// that keeps the rate is read to the end, and writes are never counted.
TEST_F(Dlsocket, ReadsBelowTheMinimumRateEndAfterAWindow) {
  struct Row {
    const char *what;
    int bytes_per_tick;  // the peer sends this every 100 ms; 0: nothing
    bool kept;
  } rows[] = {
      {"silent", 0, false},
      {"trickle of 10 B/s", 1, false},
      {"1 KiB/s", 100, true},
  };
  for (const Row &r : rows) {
    if (&r != rows) {  // a fresh connection for each row
      close(peer_);
      peer_ = -1;
      SetUp();
    }
    BIO_set_dlsocket_timeout(filter(), 30);
    DLSOCKET_MIN_RATE floor = {500, 1, 0};  // 500 B/s over 1 s windows
    BIO_set_dlsocket_min_rate(filter(), &floor);
    std::atomic<bool> stop{false};
    std::thread peer([&, fd = peer_] {
      std::string tick(r.bytes_per_tick, 'x');
      while (!stop && (tick.empty() || write(fd, tick.data(), tick.size()) ==
                                           static_cast<ssize_t>(tick.size())))
        usleep(100 * 1000);
    });
    auto begin = std::chrono::steady_clock::now();
    std::vector<char> buf(2500);
    long got = BIO_read(filter(), buf.data(), static_cast<int>(buf.size()));
    auto spent = std::chrono::steady_clock::now() - begin;
    stop = true;
    peer.join();
    if (r.kept) {
      EXPECT_EQ(got, 2500) << r.what;
    } else {
      EXPECT_EQ(got, -1) << r.what;
      EXPECT_EQ(newest_reason(), UTIL_R_TRANSFER_BELOW_MINIMUM_RATE) << r.what;
      // The end of the first window, not the 30-second time-out.
      EXPECT_LT(spent, std::chrono::seconds(4)) << r.what;
    }
    // Writes are not counted, and no floor is no floor.
    EXPECT_EQ(BIO_write(filter(), "abc", 3), 3) << r.what;
    BIO_set_dlsocket_min_rate(filter(), nullptr);
    ASSERT_EQ(write(peer_, "z", 1), 1);
    EXPECT_EQ(BIO_read(filter(), buf.data(), 1), 1) << r.what;
  }
}

std::atomic<int> give_up{0};
int cancel_test() { return give_up.load(); }

TEST_F(Dlsocket, CancelCallbackStopsBeforeTheNextPass) {
  give_up = 1;
  BIO_set_dlsocket_cancel(filter(), cancel_test);
  ASSERT_EQ(write(peer_, "a", 1), 1);
  char buf[1];
  EXPECT_EQ(BIO_read(filter(), buf, 1), -1);
  EXPECT_EQ(newest_reason(), UTIL_R_OPERATION_CANCELED);
  BIO_set_dlsocket_cancel(filter(), nullptr);
  EXPECT_EQ(BIO_read(filter(), buf, 1), 1);
  give_up = 0;
}

std::atomic<int> cancel_asked{0};
int counting_cancel() {
  ++cancel_asked;
  return give_up.load();
}

void no_op_handler(int) {}

// A signal to the waiting thread ends its wait (how servgate stops a request
// thread), and the next pass finds the cancel callback turned.
TEST_F(Dlsocket, SignalEndsTheWaitAndTheCancelCallbackIsAskedAgain) {
  struct sigaction quiet = {}, old = {};
  quiet.sa_handler = no_op_handler;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR2, &quiet, &old), 0);
  cancel_asked = 0;
  BIO_set_dlsocket_timeout(filter(), 5);
  BIO_set_dlsocket_cancel(filter(), counting_cancel);
  std::atomic<bool> done{false};
  long result = 0;
  int reason = 0;
  std::thread reader([&] {
    char buf[1];
    result = BIO_read(filter(), buf, 1);
    reason = newest_reason();
    ERR_clear_error();
    done = true;
  });
  while (cancel_asked == 0) std::this_thread::yield();
  give_up = 1;
  // The first signal may land before the wait has begun; the next one finds
  // it.
  for (int i = 0; i < 200 && !done; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR2);
    usleep(20 * 1000);
  }
  reader.join();
  give_up = 0;
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reason, UTIL_R_OPERATION_CANCELED);
}

TEST_F(Dlsocket, WakeupEndsAWaitWithoutLimits) {
  int wake = DLSOCKET_newWakeup();
  ASSERT_GE(wake, 0);
  BIO_set_dlsocket_wakeup(filter(), wake);
  std::thread stopper([&] {
    usleep(50 * 1000);
    DLSOCKET_fireWakeup(wake);
  });
  char buf[1];
  EXPECT_EQ(BIO_read(filter(), buf, 1), -1);
  EXPECT_EQ(newest_reason(), UTIL_R_OPERATION_CANCELED);
  stopper.join();
  close(wake);
}

TEST_F(Dlsocket, OneWakeupStopsEveryConnection) {
  int wake = DLSOCKET_newWakeup();
  ASSERT_GE(wake, 0);
  constexpr int kConnections = 4;
  std::vector<BioPtr> filters;
  std::vector<int> peers;
  for (int i = 0; i < kConnections; ++i) {
    int sv[2];
    ASSERT_EQ(
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv),
        0);
    BioPtr f(BIO_new(BIO_s_dlsocket()));
    BIO_push(f.get(), BIO_new_socket(sv[0], BIO_CLOSE));
    BIO_set_dlsocket_wakeup(f.get(), wake);
    filters.push_back(std::move(f));
    peers.push_back(sv[1]);
  }
  std::atomic<int> canceled{0};
  std::vector<std::thread> threads;
  for (auto &f : filters) {
    threads.emplace_back([&, b = f.get()] {
      char buf[1];
      if (BIO_read(b, buf, 1) == -1 &&
          newest_reason() == UTIL_R_OPERATION_CANCELED)
        ++canceled;
    });
  }
  DLSOCKET_fireWakeup(wake);
  for (auto &t : threads) t.join();
  EXPECT_EQ(canceled, kConnections);
  // Fired stays fired: a wait that starts later ends at once too.
  char buf[1];
  EXPECT_EQ(BIO_read(filters[0].get(), buf, 1), -1);
  for (int fd : peers) close(fd);
  close(wake);
}

TEST(MonotonicTime, StoresThroughThePointer) {
  int64_t stored = -1;
  int64_t now = UTIL_monotonicTime(&stored);
  EXPECT_EQ(now, stored);
  EXPECT_GE(UTIL_monotonicTime(nullptr), now);
}

}  // namespace
