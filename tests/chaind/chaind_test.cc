// chaind as a process: real clients on its socket, its log files checked
// by the independent verifier (verify_chain.py), its hash reports taken by
// a scripted central log daemon on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ktree.h"
#include "core/platform.h"
#include "core/xxxcode.h"
#include "proxylib/security/securelog.h"
#include "tests/support/chaind.h"
#include "tests/support/child_process.h"
#include "tests/support/nstest.h"
#include "tests/support/run_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using kavo::test::read_file;
using kavo::test::write_file;

std::string verifier() {
  return kavo::test::source_dir() + "/tests/chaind/verify_chain.py";
}

// Runs argv; its exit status and standard output.
std::pair<int, std::string> run_capture(const std::vector<std::string> &args) {
  kavo::test::ProgramRun run = kavo::test::run_capture(args);
  return {run.status, run.out};
}

// Waits for cond, checking every few milliseconds, at most 10 seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::string b64(const std::string &bytes) {
  std::string out(UTIL_BASE64_ENCODED_LEN(bytes.size()), '\0');
  out.resize(UTIL_base64EncodeBlock(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string field(const std::string &line, int n) {
  std::istringstream in(line);
  std::string f;
  for (int i = 0; i <= n; ++i) in >> f;
  return f;
}

struct Settings {
  long sendhash_period = 3600;
  long max_filesize = 20000000;
  long sync_period = 1;
  long port = 9;  // nobody listens: reports fail quietly
  std::vector<std::string> hosts = {};
  long autohttp = 0;
  long max_message_size = 1 << 20;
};

using kavo::test::read_chaind_answer;

class ChaindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clients write to a chaind that tests kill: a write to its closed
    // socket must fail, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    KTREE_root_initialized = 0;
    top_.make_dir("var/log");
    top_.make_dir("var/run");
    top_.make_dir("etc/kavo");
    top_.make_dir("bin");
  }
  void TearDown() override {
    chaind_.stop(SIGKILL);
    // chaind's tree lock and log-rotation lock are keyed on our directories.
    kavo::test::remove_tree_lock(top_.file("etc/kavo"));
    kavo::test::remove_semaphore(top_.file("var/log"),
                                 SLOG_ROTATE_LOCK_PROJECT);
    KTREE_root_initialized = 0;
  }

  void configure(const Settings &s) {
    KTree *tree = KTREE_new(top_.file("etc/kavo").c_str());
    ASSERT_TRUE(tree);
    ASSERT_TRUE(KTREE_writeInt(tree, "proxy/logging/sendhash_period",
                               s.sendhash_period));
    ASSERT_TRUE(
        KTREE_writeInt(tree, "proxy/logging/max_filesize", s.max_filesize));
    ASSERT_TRUE(
        KTREE_writeInt(tree, "proxy/logging/sync_period", s.sync_period));
    ASSERT_TRUE(KTREE_writeInt(tree, "proxy/logging/hubrecorder_port", s.port));
    ASSERT_TRUE(KTREE_writeInt(tree, "proxy/logging/autohttp", s.autohttp));
    ASSERT_TRUE(KTREE_writeInt(tree, "proxy/logging/max_message_size",
                               s.max_message_size));
    STACK_OF(KTREE_IP) *list = sk_KTREE_IP_new_null();
    for (const auto &h : s.hosts) {
      auto *ip = static_cast<KTREE_IP *>(OPENSSL_malloc(sizeof(KTREE_IP)));
      inet_pton(AF_INET, h.c_str(), &ip->address);
      sk_KTREE_IP_push(list, ip);
    }
    ASSERT_TRUE(KTREE_createBranch(tree, "proxy/dns"));
    ASSERT_TRUE(KTREE_writeIPList(tree, "proxy/dns/server", list));
    KTREE_freeIPList(list);
    KTREE_free(tree);
  }

  void start(const std::vector<std::string> &extra = {}) {
    ASSERT_TRUE(
        chaind_.start(CHAIND_PATH, top_.path(), top_.file("stderr"), extra))
        << stderr_text();
  }
  // The exit status after sig (see kavo::test::Chaind::stop).
  int stop(int sig = SIGTERM) { return chaind_.stop(sig); }
  bool running() { return chaind_.running(); }
  std::string socket_path() const { return chaind_.socket_path(); }
  int connect_client() const { return chaind_.connect_client(); }
  bool connectable() const { return chaind_.connectable(); }
  bool send_raw(const std::string &bytes, uint32_t announced,
                int wait_seconds = 10) const {
    return chaind_.send_raw(bytes, announced, wait_seconds);
  }
  bool send(const std::string &message, int wait_seconds = 10) const {
    return chaind_.send(message, wait_seconds);
  }
  std::string log(const std::string &suffix = "") const {
    return top_.file("var/log/chainbook" + suffix);
  }
  std::string stderr_text() const { return read_file(top_.file("stderr")); }

  // Sends every message on its own connection while chaind is stopped, so
  // that all of them are waiting when it goes on; which of them were
  // acknowledged.
  std::vector<bool> send_together(const std::vector<std::string> &messages) {
    kill(chaind_.pid(), SIGSTOP);
    std::atomic<size_t> written{0};
    std::vector<char> acked(messages.size(), 0);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < messages.size(); ++i)
      clients.emplace_back([&, i] {
        int fd = connect_client();
        uint32_t len = static_cast<uint32_t>(messages[i].size());
        bool ok = fd >= 0 && UTIL_writeAll(fd, &len, sizeof len) &&
                  UTIL_writeAll(fd, messages[i].data(), messages[i].size());
        ++written;
        char answer = 1;
        acked[i] = ok && read_chaind_answer(fd, &answer) == 1 && answer == 0;
        if (fd >= 0) close(fd);
      });
    bool all_written = eventually([&] { return written == messages.size(); });
    kill(chaind_.pid(), SIGCONT);
    for (auto &c : clients) c.join();
    EXPECT_TRUE(all_written);
    return std::vector<bool>(acked.begin(), acked.end());
  }

  // The rotated files, oldest first, and the current one.
  std::vector<std::string> log_files() const {
    std::vector<std::string> files;
    struct stat st;
    for (int n = 100; n >= 0; --n) {
      std::string rotated = log(std::string(".").append(std::to_string(n)));
      if (stat(rotated.c_str(), &st) == 0) files.push_back(rotated);
    }
    files.push_back(log());
    return files;
  }

  // The verifier's verdict on files (oldest first) and the messages found.
  std::pair<int, std::vector<std::string>> verify(
      std::vector<std::string> files, bool genesis = true,
      const std::string &expect_start = "") {
    std::vector<std::string> args = {"/usr/bin/python3", verifier(),
                                     "--messages"};
    if (genesis) args.push_back("--genesis");
    if (!expect_start.empty())
      args.insert(args.end(), {"--expect-start", expect_start});
    args.insert(args.end(), files.begin(), files.end());
    auto [status, out] = run_capture(args);
    return {status, lines_of(out)};
  }

  kavo::test::TempTopDir top_;
  kavo::test::Chaind chaind_;
};

TEST_F(ChaindTest, FirstStartWritesGenesisStartLineAndChainedRecords) {
  configure({});
  start();
  EXPECT_TRUE(send("first message"));
  EXPECT_TRUE(send(std::string(1000, 'x')));
  EXPECT_EQ(stop(), 0) << stderr_text();

  auto lines = lines_of(read_file(log()));
  ASSERT_EQ(lines.size(), 3u);
  // The start line carries the imprint of SHA-512 over nothing.
  EXPECT_EQ(lines[0],
            "# ME8wCwYJYIZIAWUDBAIDBEDPg+E1fu+4vfFUKFDWbYAH1iDkBQtXFdyD9Kkh02zp"
            "zkfQ0TxdhfKw/4MY0od+7C9juTG9R0F6gaU4Mnr5J9o+ - -");
  EXPECT_EQ(field(lines[1], 0), ".");
  EXPECT_EQ(field(lines[1], 2), b64("first message"));
  auto [status, messages] = verify({log()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(messages, (std::vector<std::string>{b64("first message"),
                                                b64(std::string(1000, 'x'))}));
  EXPECT_NE(stderr_text().find("starting hashing from scratch"),
            std::string::npos);
  EXPECT_FALSE(connectable());  // the socket is gone after the stop
}

TEST_F(ChaindTest, BadClientsLoseOnlyTheirConnection) {
  configure({});
  start();
  struct Case {
    const char *name;
    std::string bytes;
    uint32_t announced;
  };
  const Case cases[] = {
      {"three bytes of length", "", 0},  // sent as 3 bytes below
      {"length 0", "", 0},
      {"above the configured maximum", "abc", (1u << 20) + 1},
      {"short body", "abc", 10},
      {"more silent connections than slots", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "more silent connections than slots") {
      // They are closed once silent for 10 s, so a real client behind them
      // gets its turn well before its own 200 s would run out.
      std::vector<int> silent;
      for (int i = 0; i < 300; ++i) silent.push_back(connect_client());
      EXPECT_TRUE(send("still serving", 60));
      char answer;
      EXPECT_EQ(read_chaind_answer(silent.front(), &answer), 0);
      for (int fd : silent) close(fd);
      continue;
    }
    if (std::string(c.name) == "three bytes of length") {
      int fd = connect_client();
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(UTIL_writeAll(fd, "abc", 3));
      shutdown(fd, SHUT_WR);
      char answer;
      EXPECT_EQ(read_chaind_answer(fd, &answer), 0);
      close(fd);
    } else {
      EXPECT_FALSE(send_raw(c.bytes, c.announced));
    }
    EXPECT_TRUE(send("still serving"));
  }
  EXPECT_EQ(stop(), 0);
  auto [status, messages] = verify({log()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(messages.size(), 5u);
}

TEST_F(ChaindTest, RestartContinuesTheChain) {
  configure({});
  start();
  ASSERT_TRUE(send("one"));
  ASSERT_TRUE(send("two"));
  ASSERT_EQ(stop(), 0);
  start();
  ASSERT_TRUE(send("three"));
  ASSERT_EQ(stop(SIGINT), 0);
  auto [status, messages] = verify({log(".0"), log()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(messages,
            (std::vector<std::string>{b64("one"), b64("two"), b64("three")}));
  auto old_lines = lines_of(read_file(log(".0")));
  EXPECT_EQ(field(lines_of(read_file(log()))[0], 1),
            field(old_lines.back(), 1));
}

TEST_F(ChaindTest, RotationShiftsUpToTheFirstGapOnly) {
  configure({});
  start();
  ASSERT_TRUE(send("kept"));
  ASSERT_EQ(stop(), 0);
  std::string current = read_file(log());
  write_file(log(".0"), "older zero\n");
  write_file(log(".1"), "older one\n");
  write_file(log(".3"), "older three\n");
  start();
  ASSERT_TRUE(send("after"));
  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(read_file(log(".0")), current);
  EXPECT_EQ(read_file(log(".1")), "older zero\n");
  EXPECT_EQ(read_file(log(".2")), "older one\n");
  EXPECT_EQ(read_file(log(".3")), "older three\n");
  struct stat st;
  EXPECT_NE(stat(log(".4").c_str(), &st), 0);
  EXPECT_EQ(verify({log(".0"), log()}).first, 0);
}

TEST_F(ChaindTest, DamagedRotatedFileIsReportedAndItsLastGoodValueKept) {
  configure({});
  start();
  ASSERT_TRUE(send("good"));
  ASSERT_EQ(stop(), 0);
  std::string good_value = field(lines_of(read_file(log())).back(), 1);
  // A damaged line, then a record cut off by a kill in the middle of it:
  // the cut-off record was never acknowledged and is cut off at start, the
  // damaged line is only reported.
  std::string before = read_file(log());
  std::ofstream(log(), std::ios::app) << "garbage line\n. AAAA";
  start();
  ASSERT_TRUE(send("next"));
  ASSERT_EQ(stop(), 0);
  EXPECT_NE(stderr_text().find("is corrupted"), std::string::npos);
  EXPECT_NE(stderr_text().find("Cut an unfinished last line of 6 bytes"),
            std::string::npos);
  EXPECT_EQ(read_file(log(".0")), before + "garbage line\n");
  // The verifier takes no torn line either.
  write_file(top_.file("torn"), before + ". AAAA");
  EXPECT_EQ(verify({top_.file("torn")}).first, 1);
  write_file(top_.file("whole"), before);
  EXPECT_EQ(verify({top_.file("whole")}).first, 0);
  EXPECT_EQ(field(lines_of(read_file(log()))[0], 1), good_value);
  EXPECT_EQ(verify({log()}, false, good_value).first, 0);
  EXPECT_NE(verify({log(".0"), log()}).first, 0);  // the damage is seen
}

TEST_F(ChaindTest, SizeLimitRotatesAfterTheLineThatPassedIt) {
  Settings s;
  s.max_filesize = 600;
  configure(s);
  start();
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(std::string(150, 'a' + i));
  // One at a time, then all at once: a line that passes the limit ends
  // the current file even in the middle of records that came together.
  for (const auto &m : sent) ASSERT_TRUE(send(m));
  std::vector<std::string> together;
  for (int i = 0; i < 6; ++i) together.push_back(std::string(150, 'k' + i));
  EXPECT_EQ(send_together(together), std::vector<bool>(6, true));
  ASSERT_EQ(stop(), 0);
  std::vector<std::string> files = log_files();
  ASSERT_GE(files.size(), 5u);
  // Every rotated file went past the limit with its last line only.
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    std::string text = read_file(files[i]);
    EXPECT_GT(text.size(), 600u);
    EXPECT_LE(text.size() - lines_of(text).back().size() - 1, 600u);
  }
  auto [status, messages] = verify(files);
  EXPECT_EQ(status, 0);
  sent.insert(sent.end(), together.begin(), together.end());
  std::multiset<std::string> expected, stored(messages.begin(), messages.end());
  for (const auto &m : sent) expected.insert(b64(m));
  EXPECT_EQ(stored, expected);
}

TEST_F(ChaindTest, StopRequestEndsAWaitForTheRotationLock) {
  Settings s;
  s.max_filesize = 100;
  configure(s);
  start();
  // Another holder (an archiving run, say) keeps the rotation lock, so the
  // rotation after the first record waits; SIGTERM must still end chaind.
  ASSERT_TRUE(SLOG_rotateLock());
  ASSERT_TRUE(send(std::string(150, 'a')));
  EXPECT_FALSE(send(std::string(150, 'b'), 2));
  EXPECT_NE(stop(), -1) << stderr_text();  // ended, not killed
  EXPECT_TRUE(SLOG_rotateUnlock());
}

TEST_F(ChaindTest, StalledClientDoesNotHoldUpOthers) {
  configure({});
  start();
  int stalled = connect_client();
  ASSERT_GE(stalled, 0);
  std::string late = "sent late";
  uint32_t len = static_cast<uint32_t>(late.size());
  ASSERT_TRUE(UTIL_writeAll(stalled, &len, 2));  // half of the length
  ASSERT_TRUE(send("on time"));
  ASSERT_TRUE(UTIL_writeAll(stalled, reinterpret_cast<char *>(&len) + 2, 2));
  ASSERT_TRUE(UTIL_writeAll(stalled, late.data(), late.size()));
  char answer = 1;
  EXPECT_EQ(read_chaind_answer(stalled, &answer), 1);
  EXPECT_EQ(answer, 0);
  close(stalled);
  EXPECT_EQ(stop(), 0);
  auto [status, messages] = verify({log()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(messages, (std::vector<std::string>{b64("on time"), b64(late)}));
}

// A scripted central log daemon on one loopback address.
class Hub {
 public:
  Hub(const std::string &address, int port, const std::string &answer,
      const std::string &received)
      : received_(received) {
    std::vector<std::string> args = {
        "/usr/bin/python3",
        kavo::test::source_dir() + "/tests/chaind/hubrecorder.py",
        address,
        std::to_string(port),
        answer,
        received};
    std::string line = process_.start_and_read_line(args);
    port_ = atoi(line.c_str());
    EXPECT_GT(port_, 0);
  }
  int port() const { return port_; }
  std::string received() const {
    std::ifstream in(received_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string received_;
  kavo::test::ChildProcess process_;
  int port_ = 0;
};

TEST_F(ChaindTest, AcceptedReportMarksTheLineAfterARefusal) {
  Hub accepting("127.0.0.1", 0, "Ok\\n", top_.file("accepted"));
  Hub refusing("127.0.0.2", accepting.port(), "No\\t\\x85 way\\n",
               top_.file("refused"));
  Settings s;
  s.port = accepting.port();
  s.hosts = {"127.0.0.2", "127.0.0.1"};
  configure(s);
  start();
  ASSERT_TRUE(send("reported"));
  ASSERT_TRUE(send("within the period"));
  ASSERT_TRUE(eventually([&] {
    return read_file(log())[0] == '#' &&
           lines_of(read_file(log()))[1][0] == '!';
  })) << stderr_text();
  auto lines = lines_of(read_file(log()));
  std::string chain = field(lines[1], 1);
  EXPECT_EQ(accepting.received(), chain + "\n");
  EXPECT_EQ(refusing.received(), chain + "\n");
  EXPECT_EQ(lines[2][0], '.');  // one report per sendhash period
  EXPECT_NE(stderr_text().find("Non-positive answer received from "
                               "hubrecorder at 127.0.0.2: No.. way."),
            std::string::npos);

  // SIGHUP: a new file that continues the chain, and the next record is
  // reported at once.
  kill(chaind_.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return !read_file(log(".0")).empty(); }));
  ASSERT_TRUE(eventually([&] { return !read_file(log()).empty(); }));
  ASSERT_TRUE(send("after reload"));
  ASSERT_TRUE(eventually([&] {
    auto l = lines_of(read_file(log()));
    return l.size() == 2 && l[1][0] == '!';
  }));
  EXPECT_EQ(stop(), 0);
  auto [status, messages] = verify({log(".0"), log()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(messages.size(), 3u);
}

TEST_F(ChaindTest, ReportOfARecordAmongOthersMarksItsOwnLine) {
  Hub accepting("127.0.0.1", 0, "Ok\\n", top_.file("accepted"));
  Settings s;
  s.port = accepting.port();
  s.hosts = {"127.0.0.1"};
  s.sendhash_period = 0;  // every record is reported, the last one surely
  configure(s);
  start();
  std::vector<std::string> together;
  for (int i = 0; i < 5; ++i)
    together.push_back("together " + std::to_string(i));
  EXPECT_EQ(send_together(together), std::vector<bool>(5, true))
      << stderr_text();
  ASSERT_TRUE(eventually([&] {
    auto l = lines_of(read_file(log()));
    return l.size() == 6 && l[5][0] == '!';
  })) << stderr_text();
  EXPECT_EQ(stop(), 0);
  auto [status, messages] = verify({log()});
  EXPECT_EQ(status, 0);  // no mark landed inside a line
  EXPECT_EQ(messages.size(), 5u);
}

// A line is reported only once it is synced, whatever the sync period:
// on a disk whose syncs fail, a record due for a report is refused rather
// than acknowledged unsynced and reported; on a sound disk it is reported
// and marked.
TEST_F(ChaindTest, LineIsReportedOnlyOnceSynced) {
  for (long period : {3L, 0L}) {
    SCOPED_TRACE("sync_period " + std::to_string(period));
    std::string received = top_.file("accepted." + std::to_string(period));
    Hub accepting("127.0.0.1", 0, "Ok\\n", received);
    Settings s;
    s.port = accepting.port();
    s.hosts = {"127.0.0.1"};
    s.sync_period = period;
    configure(s);
    setenv("LD_PRELOAD", FAILING_SYNC_PATH, 1);
    start();
    unsetenv("LD_PRELOAD");
    EXPECT_FALSE(send("due for a report"));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(accepting.received(), "");
    EXPECT_NE(stderr_text().find("Cannot fdatasync() on logfile"),
              std::string::npos);

    start();
    ASSERT_TRUE(send("synced and reported"));
    ASSERT_TRUE(eventually([&] {
      auto l = lines_of(read_file(log()));
      return l.size() == 2 && l[1][0] == '!';
    })) << stderr_text();
    EXPECT_EQ(accepting.received(),
              field(lines_of(read_file(log()))[1], 1) + "\n");
    EXPECT_EQ(stop(), 0);
  }
}

TEST_F(ChaindTest, KillWhileClientsWriteLosesNoAcknowledgedRecord) {
  configure({});
  start();
  std::mutex mutex;
  std::set<std::string> acked;
  std::atomic<int> count{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        std::string m = std::to_string(t) + ":" + std::to_string(i) + ":" +
                        std::string(1000 + 997 * (i % 7), 'm');
        if (!send(m)) return;
        std::lock_guard lock(mutex);
        acked.insert(b64(m));
        ++count;
      }
    });
  bool enough = eventually([&] { return count >= 200; });
  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
  for (auto &c : clients) c.join();
  ASSERT_TRUE(enough);
  start();
  ASSERT_TRUE(send("after the kill"));
  ASSERT_EQ(stop(), 0);
  auto [status, messages] = verify({log(".0"), log()});
  EXPECT_EQ(status, 0);
  std::set<std::string> stored(messages.begin(), messages.end());
  for (const auto &m : acked) EXPECT_TRUE(stored.count(m)) << m.substr(0, 20);
}

// The log's disk fills up under load and is freed again.  Records that do
// not fit are refused (the clients get no answer), no torn line is left in
// the log, nothing acknowledged is lost, and chaind serves again by itself
// once there is room.
TEST_F(ChaindTest, FullDiskRefusesRecordsAndServingResumesWhenFreed) {
  configure({});
  kavo::test::expect_in_namespaces([&] {
    std::string dir = top_.file("var/log");
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
    // Half the disk is taken before any client runs and given back once
    // the clients have filled the other half, so the room freed never
    // depends on how fast they filled it: each half holds about 90 of
    // their records (5.5 KB a line on average), and each phase waits for 50.
    const size_t filler_size = 512 * 1024;
    std::string filler = dir + "/filler";
    {
      kavo::Fd fd(open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      std::string bytes(filler_size, 'f');
      ASSERT_TRUE(fd.get() >= 0 &&
                  UTIL_writeAll(fd.get(), bytes.data(), bytes.size()));
    }
    struct OnExit {
      std::function<void()> run;
      ~OnExit() { run(); }
    } on_exit{[&] {
      chaind_.stop(SIGKILL);
      // The rotation lock is keyed on the tmpfs, which goes with us.
      kavo::test::remove_semaphore(dir, SLOG_ROTATE_LOCK_PROJECT);
    }};
    start();
    std::mutex mutex;
    std::set<std::string> acked;
    std::atomic<int> acks{0}, refusals{0};
    std::atomic<bool> done{false};
    auto load = [&](int clients) {
      std::vector<std::thread> threads;
      for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; !done; ++i) {
            std::string m = std::to_string(t) + ":" + std::to_string(i) + ":" +
                            std::string(1000 + 997 * (i % 7), 'm');
            if (!send(m)) {
              ++refusals;
              continue;
            }
            std::lock_guard lock(mutex);
            acked.insert(b64(m));
            ++acks;
          }
        });
      return threads;
    };
    auto finish = [&](std::vector<std::thread> &threads) {
      done = true;
      for (auto &t : threads) t.join();
      done = false;
    };

    std::vector<std::thread> threads = load(16);
    ASSERT_TRUE(eventually([&] { return acks >= 50; })) << stderr_text();
    bool refused = eventually([&] { return refusals >= 50; });
    finish(threads);
    ASSERT_TRUE(refused) << stderr_text();
    ASSERT_TRUE(running()) << stderr_text();
    EXPECT_FALSE(send(std::string(100000, 'r')));
    auto [full_status, full_messages] = verify(log_files());
    EXPECT_EQ(full_status, 0) << "the log while the disk is full";

    ASSERT_EQ(unlink(filler.c_str()), 0);
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    ASSERT_GE(fs.f_bavail * fs.f_frsize, filler_size);
    EXPECT_TRUE(send("after the disk was freed"));
    int acks_before = acks;
    threads = load(16);
    bool resumed = eventually([&] { return acks >= acks_before + 50; });
    finish(threads);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(stop(), 0) << stderr_text();
    auto [status, messages] = verify(log_files());
    EXPECT_EQ(status, 0);
    std::set<std::string> stored(messages.begin(), messages.end());
    for (const auto &m : acked) EXPECT_TRUE(stored.count(m)) << m.substr(0, 20);
    EXPECT_TRUE(stored.count(b64("after the disk was freed")));
    EXPECT_NE(stderr_text().find("records are refused until the logfile can "
                                 "be written again"),
              std::string::npos);
    EXPECT_NE(stderr_text().find("Logfile written again after"),
              std::string::npos);
  });
}

TEST_F(ChaindTest, ArchiverStartsAfterRotationsAndItsAbsenceIsTolerated) {
  Settings s;
  s.autohttp = 1;
  configure(s);
  start();
  ASSERT_TRUE(send("one"));
  kill(chaind_.pid(), SIGHUP);  // no webvault installed
  ASSERT_TRUE(eventually([&] {
    return stderr_text().find("Automatic log archiving failed") !=
           std::string::npos;
  }));
  ASSERT_TRUE(send("still serving"));
  std::string marker = top_.file("archived");
  write_file(top_.file("bin/webvault"),
             "#!/bin/sh\necho run >> " + marker + "\n");
  chmod(top_.file("bin/webvault").c_str(), 0755);
  kill(chaind_.pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return read_file(marker) == "run\n"; }));
  EXPECT_EQ(stop(), 0);
}

TEST_F(ChaindTest, ArchiverIsNotStartedWithoutAutoArchiving) {
  configure({});
  std::string marker = top_.file("archived");
  write_file(top_.file("bin/webvault"),
             "#!/bin/sh\necho run >> " + marker + "\n");
  chmod(top_.file("bin/webvault").c_str(), 0755);
  start();
  ASSERT_TRUE(send("one"));
  kill(chaind_.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return !read_file(log(".0")).empty(); }));
  ASSERT_TRUE(send("two"));
  EXPECT_EQ(stop(), 0);
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST_F(ChaindTest, BadCommandLinesPrintUsage) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-s", "5x"}, {"-x"}, {"extra"}, {"-s", ""}}) {
    std::vector<std::string> argv = {CHAIND_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_capture(argv).first, 1);
  }
}

TEST_F(ChaindTest, MissingRequiredSettingEndsTheStart) {
  std::vector<std::string> argv = {CHAIND_PATH, "-e"};
  EXPECT_EQ(run_capture(argv).first, 1);
}

}  // namespace
