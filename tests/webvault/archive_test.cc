// The log-archiving library on real files: each case runs in a child of
// its own (fresh lock handles, private mounts for the full-disk case) on a
// fresh top directory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/semlock.h"
#include "proxylib/security/securelog.h"
#include "tests/support/nstest.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"
#include "tests/webvault/gunzip.h"
#include "webvault/archive.h"

namespace {

using kavo::test::drain_reasons;
using kavo::test::read_file;
using kavo::test::write_file;

// Rotated logs by number; each content names its file so a misplaced one
// shows.
using Logs = std::map<int, std::string>;

// Random bytes after the header: they do not compress, so compressed sizes
// are known in advance.
std::string content(int n, size_t size) {
  std::string s = "log " + std::to_string(n) + "\n";
  unsigned seed = 11 + n;
  while (s.size() < size) s += static_cast<char>(rand_r(&seed));
  return s;
}

// A short, printable stand-in for a log's bytes.
std::string digest(const std::string &text) {
  return text.substr(0, text.find('\n')) + "/" + std::to_string(text.size()) +
         "/" + kavo::test::sha256_hex(text).substr(0, 12);
}
Logs digests(const Logs &logs) {
  Logs out;
  for (const auto &[n, text] : logs) out[n] = digest(text);
  return out;
}

using kavo::test::gunzip;
using kavo::test::names_in;

int semaphore_value(const std::string &dir, int project) {
  int sem = semget(ftok(dir.c_str(), project), 0, 0);
  return sem < 0 ? LCK_FREE_VALUE : semctl(sem, 0, GETVAL);
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_.make_dir("var/log");
    top_.make_dir("var/run");
    top_.make_dir("etc");
    write_file(top_.file("etc/kavohosttype"), "Proxy\n");
  }
  void TearDown() override { remove_locks(); }
  void remove_locks() {
    kavo::test::remove_semaphore(top_.file("var/log"), ARCH_LOCK_PROJECT);
    kavo::test::remove_semaphore(top_.file("var/log"),
                                 SLOG_ROTATE_LOCK_PROJECT);
  }

  std::string log(const std::string &name) const {
    return top_.file("var/log/" + name);
  }
  std::string temp(const std::string &name = "") const {
    return top_.file("var/log/backup_tmp") + (name.empty() ? "" : "/" + name);
  }
  // The log directory holds the current file and these rotated ones only.
  void make_logs(const Logs &logs) {
    for (const std::string &n : names_in(top_.file("var/log")))
      unlink(log(n).c_str());
    write_file(log("chainbook"), "current\n");
    for (const auto &[n, text] : logs)
      write_file(log("chainbook." + std::to_string(n)), text);
  }
  // The rotated logs now in the log directory.
  Logs rotated_now() const {
    Logs logs;
    for (const std::string &n : names_in(top_.file("var/log")))
      if (n.rfind("chainbook.", 0) == 0 && n != "chainbook.")
        logs[std::stoi(n.substr(10))] = read_file(log(n));
    return logs;
  }
  bool archive_lock_free() const {
    return semaphore_value(top_.file("var/log"), ARCH_LOCK_PROJECT) ==
           LCK_FREE_VALUE;
  }

  kavo::test::TempTopDir top_;
};

// Without a limit every rotated file goes; with one, the oldest files that
// fit (compressed sizes when compressing).  A restore brings back what was
// taken, each under its own number.
TEST_F(ArchiveTest, SeparatesOldestFirstWithinTheLimitAndRestores) {
  struct Case {
    bool gzip;
    long long limit;
    std::set<int> taken;
  };
  const Logs logs = {{0, content(0, 3000)},
                     {1, content(1, 3000)},
                     {2, content(2, 3000)},
                     {3, content(3, 3000)},
                     {4, content(4, 3000)}};
  // A compressed file is a little larger than its 3000 bytes.
  const long long one_gz = 3100;
  const Case cases[] = {
      {false, 0, {0, 1, 2, 3, 4}}, {true, 0, {0, 1, 2, 3, 4}},
      {false, 9000, {2, 3, 4}},    {false, 2999, {}},
      {true, 2 * one_gz, {}},  // filled below: as many as fit
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("gzip " + std::to_string(c.gzip) + " limit " +
                 std::to_string(c.limit));
    kavo::test::expect_in_namespaces([&] {
      make_logs(logs);
      long long total = -1;
      int r = ARCH_separateLogs(&total, 0, c.limit, c.gzip);
      if (c.limit == 2999) {
        // Not even the oldest fits: nothing to archive, nothing held.
        EXPECT_EQ(r, -1);
        EXPECT_EQ(drain_reasons(&ARCH_error_library).back(),
                  ARCH_R_NOTHING_TO_ARCHIVE);
        EXPECT_TRUE(archive_lock_free());
        EXPECT_EQ(digests(rotated_now()), digests(logs));
        return;
      }
      ASSERT_EQ(r, 0);
      EXPECT_FALSE(archive_lock_free());
      struct stat st;
      ASSERT_EQ(stat(temp().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      std::set<int> taken;
      long long bytes = 0;
      for (const std::string &n : names_in(temp())) {
        ASSERT_EQ(stat(temp(n).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << n;
        bytes += st.st_size;
        int number = std::stoi(n.substr(10));
        taken.insert(number);
        EXPECT_EQ(n.size() > 3 && n.substr(n.size() - 3) == ".gz", c.gzip) << n;
        EXPECT_EQ(digest(c.gzip ? gunzip(temp(n)) : read_file(temp(n))),
                  digest(logs.at(number)));
      }
      EXPECT_EQ(total, bytes);
      if (c.gzip && c.limit > 0) {
        // The oldest ones, as many as fit, the rest untouched in place.
        EXPECT_EQ(taken, (std::set<int>{3, 4}));
        EXPECT_LE(bytes, c.limit);
      } else {
        EXPECT_EQ(taken, c.taken);
      }
      Logs left = rotated_now();
      for (int n : taken) EXPECT_FALSE(left.count(n)) << n;
      for (const auto &[n, text] : left)
        EXPECT_EQ(digest(text), digest(logs.at(n)));
      EXPECT_EQ(read_file(log("chainbook")), "current\n");

      ASSERT_EQ(ARCH_restoreLogs(), 0);
      EXPECT_TRUE(archive_lock_free());
      EXPECT_FALSE(names_in(top_.file("var/log")).count("backup_tmp"));
      Logs back = rotated_now();
      // Nothing rotated meanwhile: the largest number left decides.
      EXPECT_EQ(back.size(), logs.size());
      std::vector<std::string> order;
      for (const auto &[n, text] : back) order.push_back(digest(text));
      std::vector<std::string> expected;
      for (const auto &[n, text] : logs) expected.push_back(digest(text));
      EXPECT_EQ(order, expected) << "age order kept";
    });
    remove_locks();
  }
}

// Files moved back after chaind rotated twice go above the new ones, in
// order; so do files left by a run that was killed, compressed, half
// compressed or half expanded.
TEST_F(ArchiveTest, RestoresAboveFilesRotatedMeanwhile) {
  kavo::test::expect_in_namespaces([&] {
    make_logs(
        {{0, "a0\n"}, {1, "a1\n"}, {2, "a2\n"}, {3, "a3\n"}, {4, "a4\n"}});
    ASSERT_EQ(ARCH_separateLogs(nullptr, 0, 0, 1), 0);
    write_file(log("chainbook.0"), "new0\n");
    write_file(log("chainbook.1"), "new1\n");
    ASSERT_EQ(ARCH_restoreLogs(), 0);
    EXPECT_EQ(rotated_now(), (Logs{{0, "new0\n"},
                                   {1, "new1\n"},
                                   {2, "a0\n"},
                                   {3, "a1\n"},
                                   {4, "a2\n"},
                                   {5, "a3\n"},
                                   {6, "a4\n"}}));
  });
  remove_locks();
  kavo::test::expect_in_namespaces([&] {
    make_logs({{0, "b0\n"}, {1, "b1\n"}, {2, "b2\n"}});
    ASSERT_EQ(ARCH_separateLogs(nullptr, 0, 0, 1), 0);
    // As a killed run leaves it: .0 half compressed (original still
    // there), .2 half expanded.
    write_file(temp("chainbook.0"), "b0\n");
    write_file(temp("chainbook.2.part"), "b");
    write_file(log("chainbook.0"), "new0\n");
    _exit(0);  // the archiving lock dies with the process
  });
  kavo::test::expect_in_namespaces([&] {
    long long total = 0;
    ASSERT_EQ(ARCH_separateLogs(&total, 0, 0, 0), 0);
    // Back in order first (.1 to .3 above the new .0), then all taken.
    EXPECT_EQ(names_in(temp()),
              (std::set<std::string>{"chainbook.0", "chainbook.1",
                                     "chainbook.2", "chainbook.3"}));
    EXPECT_EQ(read_file(temp("chainbook.0")), "new0\n");
    EXPECT_EQ(read_file(temp("chainbook.1")), "b0\n");
    EXPECT_EQ(read_file(temp("chainbook.2")), "b1\n");
    EXPECT_EQ(read_file(temp("chainbook.3")), "b2\n");
    ASSERT_EQ(ARCH_removeTemp(0), 0);
    EXPECT_TRUE(rotated_now().empty());
  });
}

// Only the log's name, ".", and plain digits is a rotated log; the current
// file and everything else stay where they are.
TEST_F(ArchiveTest, TakesOnlyExactlyNamedRotatedFiles) {
  const char *lookalikes[] = {
      "chainbook",       "chainbook.gz",          "chainbook.1.gz",
      "chainbook-old.3", "chainbookx.2",          "chainbook.03",
      "chainbook.1a",    "chainbook.+4",          "chainbook. 5",
      "chainbook.",      "chainbook.99999999999", "xchainbook.6",
      "hubbook.1"};
  kavo::test::expect_in_namespaces([&] {
    for (const char *n : lookalikes) write_file(log(n), n);
    write_file(log("chainbook.0"), "real\n");
    write_file(top_.file("secret"), "not a log\n");
    ASSERT_EQ(symlink(top_.file("secret").c_str(), log("chainbook.7").c_str()),
              0);
    ASSERT_EQ(mkdir(log("chainbook.8").c_str(), 0700), 0);
    ASSERT_EQ(ARCH_separateLogs(nullptr, 0, 0, 1), 0);
    EXPECT_EQ(names_in(temp()), std::set<std::string>{"chainbook.0.gz"});
    for (const char *n : lookalikes) EXPECT_EQ(read_file(log(n)), n) << n;
    ASSERT_EQ(ARCH_removeTemp(0), 0);
  });
}

// The host type file chooses the log: chaind's on a security server, the
// central log daemon's on a central server; anything else stops the run.
TEST_F(ArchiveTest, HostTypeChoosesTheLog) {
  const struct {
    const char *type;  // null: no file
    int secure;
    const char *taken;
  } cases[] = {
      {"proxy\n", 1, "chainbook.0"}, {"PROXY", 1, "chainbook.0"},
      {"Central\n", 0, "hubbook.0"}, {"central\nproxy\n", 0, "hubbook.0"},
      {"router\n", -1, nullptr},     {nullptr, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type ? c.type : "missing");
    unlink(top_.file("etc/kavohosttype").c_str());
    if (c.type) write_file(top_.file("etc/kavohosttype"), c.type);
    kavo::test::expect_in_namespaces([&] {
      make_logs({{0, "x\n"}});
      write_file(log("hubbook"), "current\n");
      write_file(log("hubbook.0"), "y\n");
      EXPECT_EQ(ARCH_isSecureProxy(), c.secure);
      ERR_clear_error();
      if (!c.taken) {
        EXPECT_EQ(ARCH_separateLogs(nullptr, 0, 0, 0), -1);
        EXPECT_EQ(drain_reasons(&ARCH_error_library).back(),
                  ARCH_R_COULD_NOT_GET_SERVER_TYPE);
        return;
      }
      ASSERT_EQ(ARCH_separateLogs(nullptr, 0, 0, 0), 0);
      EXPECT_EQ(names_in(temp()), std::set<std::string>{c.taken});
      EXPECT_EQ(ARCH_restoreLogs(), 0);
    });
    remove_locks();
  }
}

// The archiving lock is never waited for, and a run that finds nothing
// gives it back.
TEST_F(ArchiveTest, ArchivingLockIsTriedAndGivenBack) {
  kavo::test::expect_in_namespaces([&] {
    make_logs({});
    EXPECT_EQ(ARCH_separateLogs(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(drain_reasons(&ARCH_error_library).back(),
              ARCH_R_NOTHING_TO_ARCHIVE);
    EXPECT_TRUE(archive_lock_free());
    make_logs({{0, "x\n"}});
    ASSERT_EQ(ARCH_separateLogs(nullptr, 0, 0, 0), 0);
    pid_t child = fork();
    if (child == 0) {
      // A second process: its own handle, same key.
      ERR_clear_error();
      int r =
          semget(ftok(top_.file("var/log").c_str(), ARCH_LOCK_PROJECT), 0, 0);
      sembuf op = {0, -LCK_FREE_VALUE, IPC_NOWAIT};
      _exit(r >= 0 && semop(r, &op, 1) < 0 && errno == EAGAIN ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << "held by the first run";
    EXPECT_EQ(ARCH_removeTemp(0), 0);
    EXPECT_EQ(ARCH_unlock(), 0);
    EXPECT_TRUE(archive_lock_free());
  });
}

// A pid file that names something other than the log daemon is stale: no
// signal goes there (this test process would die of it).
TEST_F(ArchiveTest, ForcedRotationSkipsStalePidFiles) {
  const std::string pids[] = {std::to_string(getpid()), "999999999", "garbage",
                              "-1"};
  for (const std::string &pid : pids) {
    SCOPED_TRACE(pid);
    kavo::test::expect_in_namespaces([&] {
      write_file(top_.file("var/run/chaind.pid"), pid + "\n");
      write_file(top_.file("var/run/hubrecorder.pid"), pid + "\n");
      make_logs({{0, "x\n"}});
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(ARCH_separateLogs(nullptr, 1, 0, 0), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::seconds(4))
          << "no daemon asked, nothing to wait for";
      EXPECT_EQ(ARCH_removeTemp(0), 0);
    });
    remove_locks();
  }
}

// The script runs with its argument vector as given (no shell sees the
// URL); its end decides the result.
TEST_F(ArchiveTest, LaunchesTheScriptWithoutAShell) {
  struct Case {
    const char *body;  // null: no script; "" a script that may not run
    int result;
    int reason;  // 0: none
    const char *data;
  };
  const Case cases[] = {
      {"printf '%s\\n' \"$@\" > \"$0.args\"\nexit 0", 0, 0, nullptr},
      {"exit 3", 3, ARCH_R_SCRIPT_RETURNED_ERROR, " (ret=3)"},
      {"kill -TERM $$", -1, ARCH_R_SCRIPT_TERMINATED_BY_SIGNAL, " (sig=15)"},
      {"exec sleep 30", -1, ARCH_R_SCRIPT_TERMINATED_BY_SIGNAL, " (sig=9)"},
      {nullptr, -1, ARCH_R_PROGRAM_NOT_FOUND, nullptr},
      {"", -1, ARCH_R_EXECUTION_NOT_ALLOWED, nullptr},
  };
  const std::string url = "http://127.0.0.1/x?a=1;touch${IFS}/tmp/p&b=$(id)";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body ? c.body : "missing");
    std::string script = top_.file("etc/vault-push");
    unlink(script.c_str());
    if (c.body) {
      write_file(script, std::string("#!/bin/sh\n") + c.body + "\n");
      chmod(script.c_str(), *c.body ? 0700 : 0600);
    }
    const char *argv[] = {"/etc/vault-push", url.c_str(), "1", nullptr};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ARCH_launchScriptWithin(argv, 2), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));
    if (c.reason) {
      std::string data;
      unsigned long e;
      const char *d;
      int flags;
      int reason = 0;
      while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &d, &flags)))
        if (ERR_GET_LIB(e) == ERRLIB_number(&ARCH_error_library)) {
          reason = ERR_GET_REASON(e);
          if (flags & ERR_TXT_STRING) data = d;
        }
      EXPECT_EQ(reason, c.reason);
      if (c.data) {
        EXPECT_EQ(data, script + c.data);
      }
    } else {
      EXPECT_EQ(read_file(script + ".args"), url + "\n1\n");
    }
  }
}

// A disk that fills up while compressing: the run fails, no compressed
// copy stays, and every log is back whole under its own name.
TEST_F(ArchiveTest, FullDiskWhileCompressingLosesNothing) {
  kavo::test::expect_in_namespaces([&] {
    std::string dir = top_.file("var/log");
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
    // Random bytes do not compress: the copies need as much room again.
    Logs logs;
    for (int n = 0; n < 3; ++n) logs[n] = content(n, 280 * 1024);
    make_logs(logs);
    EXPECT_EQ(ARCH_separateLogs(nullptr, 0, 0, 1), -1);
    std::vector<int> reasons = drain_reasons(&ARCH_error_library);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                        ARCH_R_EXECUTED_PROGRAM_GZIP_FAILED),
              reasons.end());
    EXPECT_EQ(digests(rotated_now()), digests(logs));
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"chainbook", "chainbook.0", "chainbook.1",
                                     "chainbook.2"}));
    EXPECT_TRUE(archive_lock_free());
    remove_locks();  // keyed on the tmpfs, which goes with the child
  });
}

}  // namespace
