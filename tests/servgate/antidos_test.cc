#include "servgate/antidos.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ktree.h"
#include "core/util_err.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

const in_addr_t kA = inet_addr("10.0.0.1");
const in_addr_t kB = inet_addr("10.0.0.2");
const in_addr_t kC = inet_addr("10.0.0.3");
const in_addr_t kUnlisted1 = inet_addr("192.0.2.1");
const in_addr_t kUnlisted2 = inet_addr("192.0.2.2");

std::atomic<int> cancel_flag{0};
int test_cancel() { return cancel_flag.load(); }

int new_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Function name and reason of every queued entry, oldest first.
std::vector<std::pair<std::string, int>> drain() {
  std::vector<std::pair<std::string, int>> out;
  for (const kavo::err::Entry &e : kavo::err::snapshot())
    out.emplace_back(e.function_text, ERR_GET_REASON(e.code));
  ERR_clear_error();
  return out;
}

// Everything that waits, in serving order.
std::vector<int> take_all(ADOS *ados) {
  std::vector<int> out;
  for (int fd; (fd = ADOS_getNextConnection(ados, nullptr)) >= 0;)
    out.push_back(fd);
  return out;
}

// Runs body in a forked child (descriptor limits stay there); body returns
// 0 or the line of the failed check.
int in_child(int (*body)()) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}
#define CHILD_CHECK(cond)                                    \
  do {                                                       \
    if (!(cond)) return __LINE__ % 256 ? __LINE__ % 256 : 1; \
  } while (0)

// A fresh configuration tree holding the antidos list.
class AntidosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KTREE_root_initialized = 0;
    ERR_load_KTREE_strings();
    ERR_load_ADOS_strings();
    const char *root = KTREE_rootDir();
    ASSERT_NE(root, nullptr);
    root_ = root;
    cancel_flag = 0;
    ERR_clear_error();
  }
  void TearDown() override {
    for (int fd : mine_) close(fd);
    kavo::test::remove_tree_lock(root_);
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }
  static void write_list(const std::string &root, const std::string &text) {
    ASSERT_EQ(KTREE_writeFileContents(root.c_str(), ADOS_LIST_FIELD,
                                      text.data(), text.size()),
              1);
  }
  void write_list(const std::string &text) { write_list(root_, text); }
  ADOS *make(int reserve = 0) {
    return ADOS_new(ADOS_LIST_FIELD, reserve, test_cancel);
  }
  // Queues a new socket from address; remembers it so TearDown closes what
  // the test took out.
  int add(ADOS *ados, in_addr_t address, uint64_t when = 0) {
    const int fd = new_socket();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ADOS_addConnection(ados, fd, address, when), 1);
    return fd;
  }
  std::vector<int> keep(std::vector<int> fds) {
    mine_.insert(mine_.end(), fds.begin(), fds.end());
    return fds;
  }

  kavo::test::TempTopDir top_;
  std::string root_;
  std::vector<int> mine_;
};

// ---- Serving order ----

TEST_F(AntidosTest, ServesOneSocketPerAddressInTurn) {
  write_list("10.0.0.1\n10.0.0.2\n");
  ADOS *ados = make();
  ASSERT_NE(ados, nullptr);
  std::vector<int> a;
  for (int i = 0; i < 5; ++i) a.push_back(add(ados, kA, 100 + i));
  const int b1 = add(ados, kB, 200);
  int count = -1;
  ASSERT_EQ(ADOS_getConnectionCount(ados, &count), 1);
  EXPECT_EQ(count, 6);

  uint64_t when = 0;
  EXPECT_EQ(ADOS_getNextConnection(ados, &when), a[0]);
  EXPECT_EQ(when, 100u);
  EXPECT_EQ(keep(take_all(ados)),
            (std::vector<int>{b1, a[1], a[2], a[3], a[4]}));
  mine_.push_back(a[0]);
  EXPECT_EQ(ADOS_getNextConnection(ados, nullptr), -1);
  ADOS_free(ados);
}

TEST_F(AntidosTest, UnlistedAddressesShareOneQueueInArrivalOrder) {
  write_list("10.0.0.1");  // no newline after the last line
  ADOS *ados = make();
  ASSERT_NE(ados, nullptr);
  const int u1 = add(ados, kUnlisted1);
  const int u2 = add(ados, kUnlisted2);
  const int u3 = add(ados, kUnlisted1);
  const int a1 = add(ados, kA);
  const int a2 = add(ados, kA);
  EXPECT_EQ(keep(take_all(ados)), (std::vector<int>{u1, a1, u2, a2, u3}));
  ADOS_free(ados);
}

// ---- Loading the list ----

TEST_F(AntidosTest, ListLoadingTable) {
  struct Case {
    const char *text;  // null: no field at all
    bool ok;
    bool a_listed;
  };
  const Case cases[] = {
      {nullptr, true, false},
      {"", true, false},
      {"\n10.0.0.1\n\n\n10.0.0.2\n", true, true},
      {"10.0.0.2\n10.0.0.1", true, true},
      {"0.0.0.0\n10.0.0.1\n", true, true},
      {"10.0.0.1\n10.0.0.1\n", true, true},
      {"10.0.0.1\n300.0.0.1\n", false, false},
      {"10.0.0.1\nhost.example\n", false, false},
  };
  for (const Case &c : cases) {
    if (c.text) {
      write_list(c.text);
    } else {
      unlink((root_ + "/" + ADOS_LIST_FIELD).c_str());
    }
    ADOS *ados = make();
    if (!c.ok) {
      EXPECT_EQ(ados, nullptr) << c.text;
      const auto queued = drain();
      ASSERT_EQ(queued.size(), 2u) << c.text;
      EXPECT_EQ(queued[0], std::make_pair(std::string("PARSE_LINE"),
                                          ADOS_R_CANNOT_DECODE_IP_NUMBER));
      EXPECT_EQ(queued[1], std::make_pair(std::string("HODB_LOAD"),
                                          ADOS_R_INVALID_CONFIGURATION));
      continue;
    }
    ASSERT_NE(ados, nullptr) << (c.text ? c.text : "(none)");
    EXPECT_EQ(ADOS_isListed(ados, kA), c.a_listed ? 1 : 0)
        << (c.text ? c.text : "(none)");
    // The catch-all is nobody's own queue, even when the list names it.
    EXPECT_EQ(ADOS_isListed(ados, inet_addr("0.0.0.0")), 0);
    EXPECT_EQ(ADOS_isListed(ados, kUnlisted1), 0);
    // A listed address has a queue of its own: it is served between two
    // sockets of the catch-all.
    const int u1 = add(ados, kUnlisted1);
    const int u2 = add(ados, kUnlisted2);
    const int a1 = add(ados, kA);
    const std::vector<int> want = c.a_listed ? std::vector<int>{u1, a1, u2}
                                             : std::vector<int>{u1, u2, a1};
    EXPECT_EQ(keep(take_all(ados)), want) << (c.text ? c.text : "(none)");
    ADOS_free(ados);
  }
}

TEST_F(AntidosTest, MalformedListOnRefreshKeepsTheOldList) {
  write_list("10.0.0.1\n");
  ADOS *ados = make();
  ASSERT_NE(ados, nullptr);
  const int a1 = add(ados, kA);
  const int a2 = add(ados, kA);
  write_list("10.0.0.1\n300.1.2.3\n");
  EXPECT_EQ(ADOS_refresh(ados, ADOS_LIST_FIELD), 0);
  const auto queued = drain();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back(), std::make_pair(std::string("HODB_LOAD"),
                                          ADOS_R_INVALID_CONFIGURATION));
  const int u1 = add(ados, kUnlisted1);
  EXPECT_EQ(keep(take_all(ados)), (std::vector<int>{a1, u1, a2}));
  ADOS_free(ados);
}

// ---- Refresh ----

TEST_F(AntidosTest, RefreshMovesARemovedAddressToTheCatchAllInOrder) {
  write_list("10.0.0.1\n10.0.0.2\n");
  ADOS *ados = make();
  ASSERT_NE(ados, nullptr);
  const int a1 = add(ados, kA);
  const int a2 = add(ados, kA);
  const int b1 = add(ados, kB);
  const int a3 = add(ados, kA);
  const int u1 = add(ados, kUnlisted1);
  const int b2 = add(ados, kB);

  write_list("10.0.0.2\n");
  ASSERT_EQ(ADOS_refresh(ados, ADOS_LIST_FIELD), 1);
  int count = 0;
  ASSERT_EQ(ADOS_getConnectionCount(ados, &count), 1);
  EXPECT_EQ(count, 6);
  // A's sockets now lead the catch-all queue, oldest first, before the
  // unlisted client's; B keeps its own queue.
  EXPECT_EQ(keep(take_all(ados)), (std::vector<int>{a1, b1, a2, b2, a3, u1}));

  // And an address newly listed gets a queue of its own.
  write_list("10.0.0.2\n10.0.0.3\n");
  ASSERT_EQ(ADOS_refresh(ados, ADOS_LIST_FIELD), 1);
  const int v1 = add(ados, kUnlisted1);
  const int v2 = add(ados, kUnlisted1);
  const int c1 = add(ados, kC);
  EXPECT_EQ(keep(take_all(ados)), (std::vector<int>{v1, c1, v2}));
  ADOS_free(ados);
}

// ---- Waiting and shutdown ----

TEST_F(AntidosTest, WaiterTakesNewSocketAndEndsOnInterrupt) {
  write_list("");
  ADOS *ados = make();
  ASSERT_NE(ados, nullptr);
  int got = -5;
  uint64_t when = 0;
  std::thread waiter([&] { got = ADOS_waitForConnection(ados, &when); });
  const int s = add(ados, kUnlisted1, 77);
  waiter.join();
  EXPECT_EQ(got, s);
  EXPECT_EQ(when, 77u);
  mine_.push_back(s);

  // Shutdown: several waiters, all end with -2 once the flag is set and
  // the wait interrupted.
  std::vector<int> results(3, -5);
  std::vector<std::thread> waiters;
  for (int &r : results)
    waiters.emplace_back(
        [&ados, &r] { r = ADOS_waitForConnection(ados, nullptr); });
  cancel_flag = 1;
  ASSERT_EQ(ADOS_interruptWaitingOperation(ados), 1);
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(results, (std::vector<int>{-2, -2, -2}));
  ADOS_free(ados);
}

TEST_F(AntidosTest, CancelledManagerHandsOutNothingAndFreeClosesAll) {
  write_list("10.0.0.1\n");
  const int before = open_fd_count();
  ADOS *ados = make();
  ASSERT_NE(ados, nullptr);
  std::vector<int> queued = {add(ados, kA), add(ados, kUnlisted1),
                             add(ados, kA)};
  cancel_flag = 1;
  EXPECT_EQ(ADOS_waitForConnection(ados, nullptr), -2);
  for (int fd : queued) EXPECT_TRUE(is_open(fd));
  ADOS_free(ados);
  for (int fd : queued) EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(open_fd_count(), before);
}

// ---- Descriptor reserve (in children: the limits are process-wide) ----

// With a soft limit below the reserve every socket is refused and stays
// the caller's.
int refused_below_reserve() {
  const rlimit lim{600, 600};
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
  ADOS *ados = ADOS_new(ADOS_LIST_FIELD, ADOS_DEFAULT_RESERVE, test_cancel);
  CHILD_CHECK(ados != nullptr);
  const int fd = new_socket();
  CHILD_CHECK(ADOS_addConnection(ados, fd, kUnlisted1, 0) == 0);
  const auto queued = drain();
  CHILD_CHECK(queued.size() == 2);
  CHILD_CHECK(queued[0] == std::make_pair(std::string("CHECK_FREE_HANDLES"),
                                          ADOS_R_FREE_FD_COUNT_TOO_HIGH));
  CHILD_CHECK(queued[1] ==
              std::make_pair(std::string("ADD_CONNECTION_IMPL"),
                             ADOS_R_CANNOT_CLOSE_EXESSIVE_CONNECTIONS));
  int count = -1;
  CHILD_CHECK(ADOS_getConnectionCount(ados, &count) == 1 && count == 0);
  CHILD_CHECK(is_open(fd));
  CHILD_CHECK(ADOS_getNextConnection(ados, nullptr) == -1);
  ADOS_free(ados);
  CHILD_CHECK(is_open(fd));  // never the manager's
  rlimit after{};
  CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &after) == 0);
  CHILD_CHECK(after.rlim_cur == 600);  // never lowered
  close(fd);
  return 0;
}

TEST_F(AntidosTest, SoftLimitUnderTheReserveRefusesEverySocket) {
  write_list("");
  EXPECT_EQ(in_child(refused_below_reserve), 0);
}

// Hosts A, B and C hold 7, 3 and 1 waiting sockets when A's eighth arrives
// and leaves fewer than the reserve free: A is cut to 2 (6 closed, the new
// socket first), B to 1 (2 closed), then A to 0 (2 closed).
int closes_the_busiest_newest_first() {
  const int fds_at_start = open_fd_count();
  ADOS *ados = ADOS_new(ADOS_LIST_FIELD, ADOS_DEFAULT_RESERVE, test_cancel);
  CHILD_CHECK(ados != nullptr);

  // Learn the numbers the twelve sockets will get (lowest free first), so
  // that the limit leaves the reserve free until the twelfth arrives.
  std::vector<int> numbers;
  for (int i = 0; i < 12; ++i) numbers.push_back(new_socket());
  for (int fd : numbers) close(fd);
  const rlim_t limit =
      static_cast<rlim_t>(numbers.back()) + 1 + ADOS_DEFAULT_RESERVE;
  const rlimit lim{limit, limit};
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);

  const in_addr_t order[12] = {kA, kA, kA, kA, kA, kA, kA, kB, kB, kB, kC, kA};
  std::vector<int> a, b, c;
  for (int i = 0; i < 12; ++i) {
    const int fd = new_socket();
    CHILD_CHECK(fd == numbers[i]);
    CHILD_CHECK(ADOS_addConnection(ados, fd, order[i], i) == 1);
    (order[i] == kA ? a : order[i] == kB ? b : c).push_back(fd);
  }
  CHILD_CHECK(ERR_peek_error() == 0);
  // The eighth socket of A, just added, was closed and reported handled.
  for (int fd : a) CHILD_CHECK(!is_open(fd));
  CHILD_CHECK(!is_open(b[1]) && !is_open(b[2]));
  CHILD_CHECK(is_open(b[0]) && is_open(c[0]));
  int count = -1;
  CHILD_CHECK(ADOS_getConnectionCount(ados, &count) == 1 && count == 2);

  // The caller does not close the handled socket; a new connection that
  // gets its number must survive everything the manager does next.
  const int reused = new_socket();
  CHILD_CHECK(reused == a.front());
  CHILD_CHECK(ADOS_getNextConnection(ados, nullptr) == b[0]);
  CHILD_CHECK(ADOS_getNextConnection(ados, nullptr) == c[0]);
  CHILD_CHECK(ADOS_getNextConnection(ados, nullptr) == -1);
  ADOS_free(ados);
  CHILD_CHECK(is_open(reused) && is_open(b[0]) && is_open(c[0]));
  close(reused);
  close(b[0]);
  close(c[0]);
  CHILD_CHECK(open_fd_count() == fds_at_start);
  return 0;
}

TEST_F(AntidosTest, ShortOfDescriptorsClosesBusiestHostsNewestFirst) {
  write_list("10.0.0.1\n10.0.0.2\n10.0.0.3\n");
  EXPECT_EQ(in_child(closes_the_busiest_newest_first), 0);
}

// The start raises the soft limit to the hard one.
int raises_soft_limit() {
  const rlimit lim{1024, 4096};
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
  ADOS *ados = ADOS_new(ADOS_LIST_FIELD, ADOS_DEFAULT_RESERVE, test_cancel);
  CHILD_CHECK(ados != nullptr);
  rlimit now{};
  CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &now) == 0);
  CHILD_CHECK(now.rlim_cur == 4096 && now.rlim_max == 4096);
  ADOS_free(ados);
  return 0;
}

TEST_F(AntidosTest, StartRaisesTheSoftDescriptorLimit) {
  write_list("");
  EXPECT_EQ(in_child(raises_soft_limit), 0);
}

// ---- Concurrency (run under the thread sanitizer too) ----

// An acceptor, a refresher and several takers at once: every socket is
// handed out exactly once, and the takers end on the interrupt.
TEST_F(AntidosTest, EverySocketHandedOutOnceUnderConcurrentRefresh) {
  write_list("10.0.0.1\n");
  ADOS *ados = make();
  ASSERT_NE(ados, nullptr);
  constexpr int kSockets = 400;
  std::mutex got_mutex;
  std::vector<int> got;
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (int fd; (fd = ADOS_waitForConnection(ados, nullptr)) >= 0;) {
        std::lock_guard<std::mutex> lock(got_mutex);
        got.push_back(fd);
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) ADOS_refresh(ados, ADOS_LIST_FIELD);
  });
  std::vector<int> sent;
  const in_addr_t from[] = {kA, kB, kUnlisted1};
  for (int i = 0; i < kSockets; ++i) {
    sent.push_back(new_socket());
    ASSERT_EQ(ADOS_addConnection(ados, sent.back(), from[i % 3], i), 1);
  }
  // Bounded: the takers drain the queue, then the flag ends their waits.
  for (int i = 0; i < 10000; ++i) {
    int count = -1;
    ASSERT_EQ(ADOS_getConnectionCount(ados, &count), 1);
    std::lock_guard<std::mutex> lock(got_mutex);
    if (count == 0 && got.size() == sent.size()) break;
    usleep(1000);
  }
  stop = true;
  refresher.join();
  cancel_flag = 1;
  ADOS_interruptWaitingOperation(ados);
  for (std::thread &t : takers) t.join();
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
  keep(got);
  ADOS_free(ados);
}

}  // namespace
