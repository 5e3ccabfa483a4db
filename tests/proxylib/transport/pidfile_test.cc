/*
 * Checks, against real files and forked processes, when a daemon may claim its pid file and which
 * error reason a refusal queues; shorter tests cover usage text, library start-up and lock
 * counting. The fixture gives each test a fresh path and clears both the error queue and the
 * remembered pid file, state that would otherwise leak from one test into the next. Where a test
 * needs another process, or a change that cannot be undone, it forks a child and reaps it, and a
 * child that checks something itself reports through its exit code.
 */
#include "core/daemon.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/startup.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <string>

#include "core/ktree.h"
#include "core/monitormessage.h"
#include "core/util_err.h"
#include "proxylib/security/archive_err.h"
#include "proxylib/security/securelog_err.h"
#include "proxylib/soap/soap_message_err.h"
#include "proxylib/soap/soap_reader.h"
#include "proxylib/transport/th-lock.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::read_file;
using kavo::test::write_file;

// Peeks without removing the entry, so a test can ask again; an empty queue gives 0.
int newest_reason() { return ERR_GET_REASON(ERR_peek_last_error()); }

// A pid that belonged to a process which has ended.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Reaping matters: an ended child that nobody waited for stays a zombie and still holds its pid.
  waitpid(pid, nullptr, 0);
  return pid;
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_UTIL_strings();
    ERR_clear_error();
    path_ = dir_.file("x.pid");
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave its pid file registered, and the next create
    // in this process would then be refused as already created. With nothing registered this call
    // queues an error itself, so the queue is cleared after it.
    UTIL_pidFileRemove();
    ERR_clear_error();
  }
  std::string own() { return std::to_string(getpid()) + "\n"; }

  kavo::test::TempDir dir_;
  std::string path_;
};

TEST_F(PidFileTest, CreatesAndRemoves) {
  ASSERT_TRUE(UTIL_pidFileCreate(path_.c_str()));
  EXPECT_EQ(read_file(path_), own());
  EXPECT_EQ(readPidFile(path_.c_str()), getpid());
  // The file now names this very process, yet the refusal is "already created" and not "another
  // process": creation is remembered within the process until the remove.
  EXPECT_FALSE(UTIL_pidFileCreate(path_.c_str()));
  EXPECT_EQ(newest_reason(), UTIL_R_PID_FILE_ALREADY_CREATED);
  ASSERT_TRUE(UTIL_pidFileRemove());
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
  EXPECT_FALSE(UTIL_pidFileRemove());
  EXPECT_EQ(newest_reason(), UTIL_R_NO_PID_FILE_TO_REMOVE);
}

TEST_F(PidFileTest, StaleAndOwnPidsAreReplaced) {
  // A file that holds the caller's own pid cannot belong to another process, so it is replaced
  // just like a dead one's. The remove that ends each round lets the next create start
  // unregistered.
  for (pid_t old : {dead_pid(), getpid()}) {
    write_file(path_, std::to_string(old) + "\n");
    ASSERT_TRUE(UTIL_pidFileCreate(path_.c_str())) << old;
    EXPECT_EQ(read_file(path_), own());
    ASSERT_TRUE(UTIL_pidFileRemove());
  }
}

TEST_F(PidFileTest, LiveProcessKeepsItsFile) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  // The child's pid is known only after the fork, so the file is written here; the child sleeps in
  // pause() and stays alive until the kill.
  write_file(path_, std::to_string(child) + "\n");
  EXPECT_FALSE(UTIL_pidFileCreate(path_.c_str()));
  EXPECT_EQ(newest_reason(), UTIL_R_ANOTHER_PROCESS_IS_STILL_RUNNING);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The refused create left the file as it was, and reading gives the pid even though its process
  // has ended by now.
  EXPECT_EQ(readPidFile(path_.c_str()), child);
}

TEST_F(PidFileTest, LockedFileCountsAsRunningWhateverItsPid) {
  // The pipe orders the two processes: the child sends its byte only after trying the lock, and
  // the parent's read blocks until then. Without it the create could run before the lock is held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  write_file(path_, std::to_string(dead_pid()) + "\n");
  pid_t child = fork();
  if (child == 0) {
    // The child opens the file itself because an flock lock belongs to the open file description.
    // The pid inside is dead, so only the lock can cause the refusal; it goes when the child is
    // killed.
    int fd = open(path_.c_str(), O_RDONLY);
    char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(UTIL_pidFileCreate(path_.c_str()));
  EXPECT_EQ(newest_reason(), UTIL_R_ANOTHER_PROCESS_IS_STILL_RUNNING);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// Files whose content is no usable pid: creation fails and leaves them.
struct OddContent {
  const char *content;
  // What readPidFile() returns for the content; 0 stands for no number.
  int read_as;
  int refusal;
};

// Found by googletest through argument-dependent lookup; a failing case then shows its content
// instead of raw bytes.
void PrintTo(const OddContent &c, std::ostream *os) {
  *os << '"' << c.content << '"';
}

class PidFileContent : public PidFileTest,
                       public ::testing::WithParamInterface<OddContent> {};

TEST_P(PidFileContent, BlocksCreation) {
  const OddContent &c = GetParam();
  write_file(path_, c.content);
  EXPECT_EQ(readPidFile(path_.c_str()), c.read_as);
  EXPECT_FALSE(UTIL_pidFileCreate(path_.c_str()));
  EXPECT_EQ(newest_reason(), c.refusal);
  EXPECT_EQ(read_file(path_), c.content);
}

// The refusal tells the cases apart: a result of 0 goes on to the exclusive create, which fails on
// the existing file, while -5 stops at reading. Cut to 32 bits, 99999999999 would become
// 1215752191, a positive number that could pass for a pid.
INSTANTIATE_TEST_SUITE_P(
    Table, PidFileContent,
    ::testing::Values(
        // No number: every exclusive create finds the file (11 attempts).
        OddContent{"garbage\n", 0, UTIL_R_OPEN_FAILED},
        OddContent{"", 0, UTIL_R_OPEN_FAILED},
        // Beyond any pid: read as no number, never wrapped onto a process.
        OddContent{"99999999999\n", 0, UTIL_R_OPEN_FAILED},
        // Negative: unreadable.
        OddContent{"-5\n", -5, UTIL_R_CANNOT_READ_PID_FILE}));

// A pid that cannot be written leaves no file behind (an empty one would
// block every later start) and fails with the write stage's reason.
TEST_F(PidFileTest, FailedWriteRemovesTheFile) {
  // The limit is set in a child because lowering the hard limit would bind the rest of the test
  // program. Exit codes name the failed step: 4 no limit set, 1 creation succeeded, 2 wrong
  // reason, 3 file left behind.
  pid_t child = fork();
  if (child == 0) {
    // Exceeding the file size limit raises SIGXFSZ, which kills by default; ignored, the write
    // fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_FSIZE, &none) < 0) _exit(4);
    if (UTIL_pidFileCreate(path_.c_str())) _exit(1);
    // An empty file can still be created under a limit of 0, and stdio buffers the few bytes of
    // the pid, so the failure first shows when fclose flushes them.
    if (newest_reason() != UTIL_R_FCLOSE_FAILED) _exit(2);
    _exit(access(path_.c_str(), F_OK) == 0 ? 3 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PidFileTest, ProcessOfAnotherUserCountsAsStale) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  // The child gives up root for good and then needs write permission on the directory to replace a
  // file that root owns.
  chmod(dir_.path().c_str(), 0777);
  write_file(path_, "1\n");  // init: alive, and not ours to signal
  pid_t child = fork();
  if (child == 0) {
    if (setuid(65534) < 0) _exit(3);
    int ok = UTIL_pidFileCreate(path_.c_str()) && UTIL_pidFileRemove();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PidFileTest, ReadPidOfMissingOrUnreadableFiles) {
  EXPECT_EQ(readPidFile(nullptr), 0);
  EXPECT_EQ(readPidFile(dir_.file("missing").c_str()), 0);
  write_file(dir_.file("plain"), "1\n");
  // A path that goes through a plain file fails with ENOTDIR, not as a missing file, and so gives
  // -1 where a missing one gives 0.
  EXPECT_EQ(readPidFile(dir_.file("plain/x").c_str()), -1);
}

TEST(UsageTest, PrintsTheDaemonUsage) {
  // usage() ends the process, so it runs in a child; the text is a regular expression matched
  // against standard error, hence the escaped brackets.
  EXPECT_EXIT(usage("servgate"), ::testing::ExitedWithCode(1),
              "Usage: servgate \\[ -s n \\] \\[ -e \\]\n-s n    Sleep n "
              "seconds before exit after abnormal termination\n        "
              "\\(default is 30 unless -e is given\\)\\.");
}

TEST(StartupTest, LoadsTablesAndRunsAgainAfterCleanup) {
  kavo::test::TempTopDir top;
  setenv("KAVO_VERBOSE_ERRORS", "", 1);
  // The second round shows that cleanup leaves nothing that blocks a new start. Both flags are
  // zeroed first, so that values from an earlier round or test cannot satisfy the checks.
  for (int round = 0; round < 2; ++round) {
    KTREE_root_initialized = 0;
    UTIL_verbose_errors = 0;
    UTIL_initLibrary();
    EXPECT_EQ(UTIL_verbose_errors, 1);
    EXPECT_EQ(SYS_lib_error_code, ERR_LIB_SYS);
    EXPECT_EQ(std::string(KTREE_rootDir()), top.path() + "/etc/kavo");
    int lib = ERRLIB_number(&KTREE_error_library);
    const char *text =
        ERR_reason_error_string(ERR_PACK(lib, 0, KTREE_R_PASSWORD_NOT_ENTERED));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "password not entered");
    // One reason of every other library the start-up loads.
    const struct {
      ERRLIB_LIBRARY *library;
      int reason;
      const char *text;
    } loaded[] = {
        {&SLOG_error_library, SLOG_R_NO_RESPONSE_FROM_CHAIND,
         "no response from chaind"},
        {&MOPO_error_library, MOPO_R_MESSAGE_TOO_LONG, "message too long"},
        {&SOAPM_error_library, SOAPM_R_HEADER_FIELDS_DO_NOT_MATCH,
         "header fields do not match"},
        {&SOAPR_error_library, SOAPR_R_INVALID_SOAP_MESSAGE,
         "invalid soap message"},
        {&ARCH_error_library, ARCH_R_FAILED_TO_LOCK_ARCHIVING_SYSTEM,
         "failed to lock archiving system"},
    };
    for (const auto &row : loaded) {
      const char *reason = ERR_reason_error_string(
          ERR_PACK(ERRLIB_number(row.library), 0, row.reason));
      ASSERT_NE(reason, nullptr) << row.text;
      EXPECT_STREQ(reason, row.text);
    }
    UTIL_cleanupLibrary();
    EXPECT_EQ(KTREE_root_initialized, 0);
  }
  unsetenv("KAVO_VERBOSE_ERRORS");
  UTIL_verbose_errors = 0;
}

TEST(StartupTest, ProxyErrorLibraryTexts) {
  ERR_load_PROXYLIB_strings();
  int lib = ERRLIB_number(&PROXYLIB_error_library);
  // Bare numbers here and below pin the codes: inserting a constant that shifts the later ones
  // fails the test.
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(lib, 0, 227)),
               "mime part content type is missing");
  EXPECT_STREQ(ERR_reason_error_string(
                   ERR_PACK(lib, 0, PROXYLIB_R_UPLOADING_FILE_FAILED)),
               "uploading file failed");
  EXPECT_EQ(PROXYLIB_R_UPLOADING_FILE_FAILED, 226);
  EXPECT_STREQ(ERRLIB_functionName(lib, PROXYLIB_F_SWAS_NEW), "SWAS_new");
  EXPECT_EQ(PROXYLIB_F_KTREE_READ_ORG_KEYS_AND_CERTS_DATA, 160);
}

// The locking callback counts each time a lock is taken, never a release;
// numbers outside the table are ignored; a cleanup forgets the counts.
TEST(ThreadLockTest, CountsTakenLocksUntilCleanup) {
  UTIL_threadLockSetup();
  for (int round = 0; round < 2; ++round) {
    UTIL_threadLockCallback(UTIL_THREAD_LOCK_MODE_LOCK, 3, __FILE__, __LINE__);
    UTIL_threadLockCallback(0, 3, __FILE__, __LINE__);
  }
  // The table holds 0 to UTIL_THREAD_LOCK_COUNT - 1, so -1 and the count itself are the nearest
  // numbers outside. Lock 3 was taken once in each of two rounds, giving 2.
  UTIL_threadLockCallback(UTIL_THREAD_LOCK_MODE_LOCK, -1, __FILE__, __LINE__);
  UTIL_threadLockCallback(UTIL_THREAD_LOCK_MODE_LOCK, UTIL_THREAD_LOCK_COUNT,
                          __FILE__, __LINE__);
  EXPECT_EQ(UTIL_threadLockCount(3), 2u);
  EXPECT_EQ(UTIL_threadLockCount(4), 0u);
  EXPECT_EQ(UTIL_threadId(), static_cast<unsigned long>(pthread_self()));
  UTIL_threadLockCleanup();
  EXPECT_EQ(UTIL_threadLockCount(3), 0u);
}

}  // namespace
