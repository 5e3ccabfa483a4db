// timequery against xinetd's own RFC 868 time service and against a
// scripted one-shot server for the answers a real service does not give,
// all on port 37 inside private network namespaces.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/nstest.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"
#include "timequery/timecount.h"

namespace {

using kavo::test::ChildProcess;
using kavo::test::run_capture;

// 2036-02-07 06:28:16 UTC, where the 32-bit count starts again at 0.
constexpr int64_t kWrap = (int64_t{1} << 32) - TIMECOUNT_EPOCH_OFFSET;

// The cast keeps the sum modulo 2^32, as the protocol's 32-bit field does: kWrap gives 0 and kWrap
// + 1000 gives 1000, while kWrap - 10 gives 4294967286.
uint32_t count_at(int64_t unix_time) {
  return static_cast<uint32_t>(unix_time + TIMECOUNT_EPOCH_OFFSET);
}

TEST(TimecountTest, RemoteTimeInTheEraNearestTheLocalClock) {
  const int64_t now2026 = 1797465600;  // 2026-12-17
  // This lies 131477504 seconds past the wrap, so its count is that small number, which read in
  // the first era would be a date in 1904.
  const int64_t now2040 = 2217456000;  // 2040-04-08
  // A count alone fits one moment in each era, and the local clock picks the nearer. Count 0 is
  // either -2208988800 or 2085978496 in Unix time: seen from 0 the second is nearer, while from
  // -1577923200 the first is only 631065600 seconds away and the second 3663901696.
  struct Case {
    const char *what;
    uint32_t count;
    int64_t local;
    int64_t remote;
  } cases[] = {
      {"same era, now", count_at(now2026), now2026, now2026},
      {"same era, 5 s ahead", count_at(now2026 + 5), now2026, now2026 + 5},
      {"the epoch of the local clock", count_at(0), 0, 0},
      {"count 0 seen in 1970 is nearer 2036 than 1900", 0, 0, kWrap},
      {"count 0 seen in 1920", 0, -1577923200, -TIMECOUNT_EPOCH_OFFSET},
      {"remote past the wrap, local before", 100, kWrap - 20, kWrap + 100},
      {"remote before the wrap, local past", count_at(kWrap - 10), kWrap + 20,
       kWrap - 10},
      {"both past the wrap", count_at(now2040), now2040, now2040},
      {"past the wrap, 5 s behind", count_at(now2040 - 5), now2040,
       now2040 - 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TIMECOUNT_toUnix(c.count, c.local), c.remote);
  }
  EXPECT_EQ(TIMECOUNT_distance(3, 8), 5u);
  EXPECT_EQ(TIMECOUNT_distance(8, 3), 5u);
  // A whole era apart is 2^32, one more than 32 bits can hold, so the distance has to be computed
  // and returned in 64 bits.
  EXPECT_EQ(TIMECOUNT_distance(-TIMECOUNT_EPOCH_OFFSET, kWrap),
            uint64_t{1} << 32);
}

const std::string kProgram = TIMEQUERY_PATH;

// The path goes through source_dir(), so KAVO_SOURCE_DIR can point the test at another source
// tree.
std::string time_server() {
  return kavo::test::source_dir() + "/tests/timequery/time_server.py";
}

// True once something accepts connections on address port 37 (bounded).
bool listening(const std::string &address) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(37);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // 200 tries with pauses of 25 milliseconds give a server about five seconds to come up.
  for (int i = 0; i < 200; ++i) {
    // Every try takes a new socket, because the state of a socket after a failed connect is
    // unspecified.
    kavo::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(s.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The printed offset; -1 when the output is no number and a newline.
long offset_of(const std::string &out) {
  char *end = nullptr;
  // strtol leaves end at the first character it did not use, and only the final newline may remain
  // there: "5\n" gives 5, while "5" and "5 s\n" give -1.
  long value = strtol(out.c_str(), &end, 10);
  if (out.empty() || std::string(end) != "\n") return -1;
  return value;
}

// xinetd's own RFC 868 service, on IPv4 loopback only.
constexpr const char *kTimeService = R"(service time
{
  type = INTERNAL
  id = time-stream
  socket_type = stream
  protocol = tcp
  user = root
  wait = no
  bind = 127.0.0.1
}
)";

TEST(TimequeryTest, XinetdTimeServiceAgreesWithTheLocalClock) {
  kavo::test::TempDir dir;
  // Its log goes to a file of the test, not to the host's syslog.
  kavo::test::write_file(dir.file("xinetd.conf"),
                         "defaults\n{\n  log_type = FILE " +
                             dir.file("xinetd.log") + "\n}\n" + kTimeService);
  kavo::test::expect_in_namespaces([&] {
    ChildProcess xinetd;
    // With -dontfork xinetd stays in the process that was started, so the ChildProcess object
    // holds the server itself and not a parent that has already exited.
    ASSERT_TRUE(xinetd.start(
        {"/usr/sbin/xinetd", "-dontfork", "-f", dir.file("xinetd.conf"),
         "-pidfile", dir.file("xinetd.pid")},
        -1));
    ASSERT_TRUE(listening("127.0.0.1"));
    for (const char *host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host);
      auto run = run_capture({kProgram, host});
      EXPECT_EQ(run.status, 0) << run.err;
      long offset = offset_of(run.out);
      // Both sides read the same clock, in whole seconds, so the offset is 0, or 1 when a second
      // turns between the two readings. The lower bound also rejects the -1 that offset_of returns
      // for malformed output.
      EXPECT_GE(offset, 0) << run.out;
      EXPECT_LE(offset, 1);
      EXPECT_EQ(run.err, "");
    }
  });
}

// The answers of the scripted server and what timequery makes of them.
TEST(TimequeryTest, AnswersOfTheScriptedServer) {
  // After the wrap, 1000 s into the new era: the local clock decides that
  // the count is not 1900.
  const int64_t after_wrap = kWrap + 1000;
  // A successful case gives its remote time either relative to now or, in remote_at, as a fixed
  // moment. For a failing case only the status, the empty output and the exact error text count.
  struct Case {
    const char *what;
    std::vector<std::string> answer;
    int status;
    int64_t remote_from_now;  // expected remote time - now, +-1
    std::string err;
    int64_t remote_at = 0;  // a fixed remote time instead, when set
  } cases[] = {
      {"5 s ahead", {"offset", "5"}, 0, 5, ""},
      {"5 s behind", {"offset", "-5"}, 0, -5, ""},
      {"one byte at a time", {"split"}, 0, 0, ""},
      {"after the 2036 wrap",
       {"count", std::to_string(count_at(after_wrap))},
       0,
       0,
       "",
       after_wrap},
      {"closed after 2 bytes",
       {"short", "2"},
       1,
       0,
       "timequery: Could not read data: 2 of 4 bytes\n"},
      {"closed without a byte",
       {"short", "0"},
       1,
       0,
       "timequery: Could not read data: 0 of 4 bytes\n"},
      {"accepts and never sends",
       {"stall"},
       1,
       0,
       "timequery: Could not read data: Connection timed out\n"},
  };
  kavo::test::expect_in_namespaces([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ChildProcess server;
      std::vector<std::string> args{time_server(), "127.0.0.1", "37"};
      args.insert(args.end(), c.answer.begin(), c.answer.end());
      // The server's own "ready" line is awaited here instead of calling listening(), whose trial
      // connection would use up the one connection that a one-shot server serves.
      ASSERT_EQ(server.start_and_read_line(args), "ready");
      // A fixed remote time moves against the local clock while a loaded
      // machine starts the peers: allow for the seconds the run took.
      const int64_t before = time(nullptr);
      auto run = run_capture({kProgram, "127.0.0.1"});
      // Measured around the whole run, since the program may read the clock at any point between
      // the two calls.
      const int64_t took = time(nullptr) - before;
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.err, c.err);
      // A failed run must leave standard output empty, and there is no offset to compare.
      if (c.status != 0) {
        EXPECT_EQ(run.out, "");
        continue;
      }
      long offset = offset_of(run.out);
      const int64_t from_now =
          c.remote_at != 0 ? c.remote_at - before : c.remote_from_now;
      // The program prints the size of the difference without a sign, so a server 5 seconds behind
      // is expected to give 5, just like one 5 seconds ahead.
      long expected = std::labs(static_cast<long>(from_now));
      // While the program runs, the local clock moves towards a fixed time in the future, so only
      // the lower bound is widened. With the remote time 1000 seconds ahead and a run of 2
      // seconds, 997 to 1001 is accepted.
      EXPECT_GE(offset, expected - 1 - took) << run.out;
      EXPECT_LE(offset, expected + 1) << run.out;
    }
  });
}

// A name with two addresses of which only the last one serves.
TEST(TimequeryTest, TriesEveryAddressOfTheHost) {
  kavo::test::TempDir dir;
  kavo::test::write_file(dir.file("hosts"),
                         "127.0.0.2 timehost\n127.0.0.1 timehost\n");
  kavo::test::NamespaceOptions options;
  // The file is bound over /etc/hosts for this test's namespaces only; the machine's own file
  // stays as it is.
  options.binds.push_back({dir.file("hosts"), "/etc/hosts"});
  kavo::test::expect_in_namespaces(options, [&] {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    // The resolver may sort the addresses differently from the file, so the test asks for the
    // order and then puts the server on the last one. The SOCK_STREAM hint keeps the list to one
    // entry per address, which the size check below relies on.
    ASSERT_EQ(getaddrinfo("timehost", "time", &hints, &list), 0);
    std::vector<std::string> order;
    for (addrinfo *a = list; a; a = a->ai_next) {
      char text[INET_ADDRSTRLEN];
      // The hosts file gives this name IPv4 addresses only, so the cast holds although the hints
      // ask for either family.
      auto *in = reinterpret_cast<sockaddr_in *>(a->ai_addr);
      order.push_back(inet_ntop(AF_INET, &in->sin_addr, text, sizeof text));
    }
    freeaddrinfo(list);
    ASSERT_EQ(order.size(), 2u);
    ChildProcess server;
    // Nothing listens on the first address, so the run can succeed only by going on to the second.
    // The offset of -5 is printed as 5, and a second either way gives the range 4 to 6.
    ASSERT_EQ(server.start_and_read_line(
                  {time_server(), order.back(), "37", "offset", "-5"}),
              "ready");
    auto run = run_capture({kProgram, "timehost"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(offset_of(run.out), 4) << run.out;
    EXPECT_LE(offset_of(run.out), 6) << run.out;
  });
}

TEST(TimequeryTest, FailuresEndWithOneLineAndStatusOne) {
  // The usage line is expected to name the program by the path it was started with.
  const std::string usage = "Usage: " + kProgram + " host\n";
  // 10.9.9.2 is reached through a link whose other end never answers, so
  // the connection request goes unanswered.
  const std::vector<std::vector<std::string>> silent_link = {
      {"/usr/sbin/ip", "link", "add", "v0", "type", "veth", "peer", "name",
       "v1"},
      {"/usr/sbin/ip", "addr", "add", "10.9.9.1/24", "dev", "v0"},
      {"/usr/sbin/ip", "link", "set", "v0", "up"},
      {"/usr/sbin/ip", "link", "set", "v1", "up"},
      {"/usr/sbin/ip", "neigh", "add", "10.9.9.2", "lladdr",
       "02:00:00:00:00:02", "dev", "v0"},
  };
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no argument", {}, usage},
      {"two arguments", {"127.0.0.1", "127.0.0.1"}, usage},
      {"no time service",
       {"127.0.0.1"},
       "timequery: connect: Connection refused\n"},
      {"connection request unanswered",
       {"10.9.9.2"},
       "timequery: connect: Connection timed out\n"},
      {"unknown host", {"nohost.invalid"}, ""},
  };
  kavo::test::expect_in_namespaces([&] {
    // The commands run in order, since v0 must exist before it can get an address. The fixed
    // neighbour entry makes address resolution unnecessary: without it connect would fail with an
    // unreachable host instead of timing out.
    for (const auto &command : silent_link)
      ASSERT_EQ(run_capture(command).status, 0) << command[1];
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args{kProgram};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto run = run_capture(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      // An empty err stands for a message that is not fixed: the resolver's wording differs
      // between systems. Only the program's prefix at the start and the host name at the end of
      // the line are checked then.
      if (!c.err.empty()) {
        EXPECT_EQ(run.err, c.err);
      } else {
        EXPECT_EQ(run.err.rfind("timequery: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(": nohost.invalid\n"), std::string::npos)
            << run.err;
      }
    }
  });
}

}  // namespace
