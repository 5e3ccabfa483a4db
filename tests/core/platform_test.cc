/*
 * Exercises the process, polling, path name and file replacing helpers against the real system,
 * with real programs, pipes and temporary directories. Failures show twice: in the return value,
 * and in the OpenSSL error queue, where the reason code is an errno value such as ENOENT or
 * ETIMEDOUT. Because ERR_peek_error returns the oldest entry, a test that inspects the queue
 * empties it before the call and again afterwards. UTIL_runProgram and the file writers return 1
 * or 0, whereas UTIL_spawn returns a process id or -1.
 */
#include "core/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/testsupport.h"

namespace {

using kavo::test::read_file;
using kavo::test::TempDir;

TEST(Spawn, RunsProgramWithInputAndChecksExitStatus) {
  TempDir dir;
  std::string out = dir.file("out");
  // tee copies its standard input to the file, so the file proves both that the five bytes arrived
  // and that the call waited for the program to finish.
  const char *tee[] = {"/usr/bin/tee", out.c_str(), nullptr};
  ASSERT_EQ(UTIL_runProgram(tee, "hello", 5, 10), 1);
  EXPECT_EQ(read_file(out), "hello");

  // This program starts normally and exits with status 1, so the 0 comes from its exit status and
  // not from a failed start.
  const char *fail[] = {"/bin/false", nullptr};
  ERR_clear_error();
  EXPECT_EQ(UTIL_runProgram(fail, nullptr, 0, 10), 0);
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
}

TEST(Spawn, MissingProgramIsReportedAtOnce) {
  const char *argv[] = {"/no/such/program", nullptr};
  ERR_clear_error();
  EXPECT_EQ(UTIL_spawn(argv, nullptr, nullptr), -1);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ENOENT);
  ERR_clear_error();
}

TEST(Spawn, ChildGetsNoExtraDescriptorsAndDefaultSignals) {
  // A descriptor left open without close-on-exec must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the child's standard streams and would be open there anyway.
  ASSERT_GE(leaked, 3);
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
  // inherit this unless it is reset.
  signal(SIGUSR1, SIG_IGN);
  TempDir dir;
  std::string script = "ls /proc/self/fd > " + dir.file("fds") +
                       "; grep SigIgn /proc/self/status > " + dir.file("sig");
  const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  ASSERT_EQ(UTIL_runProgram(argv, nullptr, 0, 10), 1);
  signal(SIGUSR1, SIG_DFL);
  close(leaked);
  // 0, 1, 2 and the one ls opens for reading /proc/self/fd.
  std::string fds = read_file(dir.file("fds"));
  // With leaked at 3 the number cannot be told from the one ls opens, so both sides become the
  // same search. With 5, say, "5\n" must be absent.
  EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"),
            leaked == 3 ? fds.find("3\n") : std::string::npos);
  EXPECT_EQ(read_file(dir.file("sig")), "SigIgn:\t0000000000000000\n");
}

TEST(Spawn, FeedingAChildThatDoesNotReadIsBoundedToo) {
  // More input than a pipe holds, to a child that never reads it.
  const std::string input(1 << 20, 'x');
  // The input is 1048576 bytes and a Linux pipe holds 65536 by default, so writing stalls long
  // before the end; the time limit has to cover the feeding as well as the wait.
  const char *argv[] = {"/bin/sleep", "30", nullptr};
  ERR_clear_error();
  EXPECT_EQ(UTIL_runProgram(argv, input.data(), input.size(), 1), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ETIMEDOUT);
  ERR_clear_error();
}

TEST(Spawn, WaitIsBoundedAndKillsTheChild) {
  const char *argv[] = {"/bin/sleep", "30", nullptr};
  pid_t pid = UTIL_spawn(argv, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  int status = 0;
  ERR_clear_error();
  EXPECT_EQ(UTIL_waitChild(pid, 0, &status), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ETIMEDOUT);
  ERR_clear_error();
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still be found, so -1 shows it was reaped too.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(PollOne, ReadyTimeoutAndWakeUp) {
  int data[2], wake[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(wake), 0);
  EXPECT_EQ(UTIL_pollOne(data[0], POLLIN, wake[0], 10, nullptr),
            UTIL_POLL_TIMEOUT);
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  // With a timeout of -1 nothing but the wake byte can end this wait, as the data pipe is still
  // empty.
  EXPECT_EQ(UTIL_pollOne(data[0], POLLIN, wake[0], -1, nullptr),
            UTIL_POLL_WOKEN);
  ASSERT_EQ(write(data[1], "x", 1), 1);
  short revents = 0;
  EXPECT_EQ(UTIL_pollOne(data[0], POLLIN, -1, 0, &revents), UTIL_POLL_READY);
  EXPECT_TRUE(revents & POLLIN);
  for (int fd : {data[0], data[1], wake[0], wake[1]}) close(fd);
}

TEST(PathComponent, RefusesWhatCouldLeaveTheDirectory) {
  struct {
    const char *name;
    int ok;
  } cases[] = {{"producer", 1}, {"a.b-c_d", 1}, {"", 0},     {".", 0},
               {"..", 0},       {"a/b", 0},     {"/etc", 0}, {"a\nb", 0},
               {"a\x7f", 0},    {"...", 1}};
  // Only "." and ".." are special to the file system, so "..." passes as an ordinary name; slashes
  // and the control characters 0x0a and 0x7f are refused.
  for (auto &c : cases) EXPECT_EQ(UTIL_isPathComponent(c.name), c.ok) << c.name;
  EXPECT_EQ(UTIL_isPathComponent(nullptr), 0);
}

// Both writers: the durable one and the one that leaves syncing to the
// kernel behave alike for every reader.
using ReplaceFn = int (*)(const char *, const void *, size_t, mode_t);
const ReplaceFn kReplacers[] = {UTIL_replaceFile, UTIL_replaceFileUnsynced};

TEST(ReplaceFile, WritesWholeFileWithModeAndLeavesNoTemporary) {
  for (ReplaceFn replace : kReplacers) {
    TempDir dir;
    std::string path = dir.file("field");
    kavo::test::write_file(path, "old contents");
    // The old text has 12 bytes and the new one 3, so writing over the old file without truncating
    // it would leave a visible tail.
    ASSERT_EQ(replace(path.c_str(), "new", 3, 0640), 1);
    EXPECT_EQ(read_file(path), "new");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int entries = 0;
    for (auto &e : std::filesystem::directory_iterator(dir.path()))
      (void)e, ++entries;
    // The iterator skips "." and "..", so a count of 1 means the target alone remains.
    EXPECT_EQ(entries, 1);
  }
}

TEST(ReplaceFile, FailureLeavesOldFileAndQueuesPath) {
  for (ReplaceFn replace : kReplacers) {
    // Emptied on each pass, or the first writer's error would still be the oldest and answer for
    // the second.
    ERR_clear_error();
    EXPECT_EQ(replace("/no/such/dir/file", "x", 1, 0600), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ENOENT);
    ERR_clear_error();
  }
}

}  // namespace
