#include "core/semlock.h"

#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/util_err.h"
#include "tests/support/testsupport.h"

namespace {

// Keys derived from a private directory; every object is removed again.
class SemlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_UTIL_strings();
    ERR_clear_error();
  }
  void TearDown() override {
    for (int project : {1, 2, 3}) {
      key_t k = key(project);
      int sem = semget(k, 0, 0);
      if (sem >= 0) semctl(sem, 0, IPC_RMID);
      int shm = shmget(k, 0, 0);
      if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    }
    ERR_clear_error();
  }
  key_t key(int project) { return ftok(dir_.path().c_str(), project); }
  static int value(LCK *lock) { return semctl(LCK_semid(lock), 0, GETVAL); }
  static int newest_reason() { return ERR_GET_REASON(ERR_peek_last_error()); }

  kavo::test::TempDir dir_;
};

// A child that takes the lock of key, reports 'y' or 'n' on the pipe and
// holds the lock until it is killed.
struct Holder {
  pid_t pid = -1;
  char answer = 0;
  Holder(key_t key, bool write) {
    int fds[2];
    if (pipe(fds) < 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      LCK *lock = LCK_new(key, getgid());
      char c = lock && (write ? LCK_writeLock(lock) : LCK_readLock(lock)) ? 'y'
                                                                          : 'n';
      if (::write(fds[1], &c, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &answer, 1) != 1) answer = 0;
    close(fds[0]);
  }
  void kill_and_wait() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { kill_and_wait(); }
};

TEST_F(SemlockTest, NestedReadLevelsHoldOneUnit) {
  LCK *lock = LCK_new(key(1), getgid());
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(value(lock), LCK_FREE_VALUE);
  ASSERT_TRUE(LCK_readLock(lock));
  ASSERT_TRUE(LCK_readLock(lock));
  EXPECT_EQ(value(lock), LCK_FREE_VALUE - 1);
  ASSERT_TRUE(LCK_unlock(lock));
  EXPECT_EQ(value(lock), LCK_FREE_VALUE - 1);
  ASSERT_TRUE(LCK_unlock(lock));
  EXPECT_EQ(value(lock), LCK_FREE_VALUE);

  ASSERT_TRUE(LCK_writeLock(lock));
  ASSERT_TRUE(LCK_writeLock(lock));
  EXPECT_EQ(value(lock), 0);
  ASSERT_TRUE(LCK_unlockAll(lock));
  EXPECT_EQ(value(lock), LCK_FREE_VALUE);
  LCK_free(lock);
}

TEST_F(SemlockTest, MixingKindsOnOneHandleFailsAtOnce) {
  LCK *lock = LCK_new(key(1), getgid());
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(LCK_readLock(lock));
  EXPECT_FALSE(LCK_writeLock(lock));
  EXPECT_EQ(newest_reason(), UTIL_R_READ_LOCK_ALREADY_EXISTS);
  EXPECT_EQ(LCK_readLevels(lock), 1);
  ASSERT_TRUE(LCK_unlock(lock));

  ASSERT_TRUE(LCK_writeLock(lock));
  EXPECT_FALSE(LCK_readLock(lock));
  EXPECT_EQ(newest_reason(), UTIL_R_WRITE_LOCK_ALREADY_EXISTS);
  EXPECT_EQ(LCK_writeLevels(lock), 1);
  ASSERT_TRUE(LCK_unlock(lock));
  LCK_free(lock);
}

TEST_F(SemlockTest, UnbalancedUnlockStopsTheProgram) {
  LCK *lock = LCK_new(key(1), getgid());
  ASSERT_NE(lock, nullptr);
  EXPECT_DEATH(LCK_unlock(lock), "");
  LCK_free(lock);
}

TEST_F(SemlockTest, ReadersShareAcrossProcesses) {
  LCK *lock = LCK_new(key(1), getgid());
  ASSERT_NE(lock, nullptr);
  Holder reader(key(1), false);
  ASSERT_EQ(reader.answer, 'y');
  EXPECT_TRUE(LCK_tryReadLock(lock));
  ASSERT_TRUE(LCK_unlock(lock));

  EXPECT_FALSE(LCK_tryWriteLock(lock));
  unsigned long sys = ERR_peek_error();
  EXPECT_EQ(ERR_GET_LIB(sys), ERR_LIB_SYS);
  EXPECT_EQ(ERR_GET_REASON(sys), EAGAIN);
  EXPECT_EQ(newest_reason(), UTIL_R_CANNOT_GET_WRITE_LOCK);
  LCK_free(lock);
}

TEST_F(SemlockTest, WriterExcludesOthersUntilItDies) {
  LCK *lock = LCK_new(key(1), getgid());
  ASSERT_NE(lock, nullptr);
  Holder writer(key(1), true);
  ASSERT_EQ(writer.answer, 'y');
  EXPECT_FALSE(LCK_tryReadLock(lock));
  EXPECT_FALSE(LCK_tryWriteLock(lock));
  // The kernel's undo record gives the lock back when the holder dies.
  writer.kill_and_wait();
  EXPECT_TRUE(LCK_tryWriteLock(lock));
  ASSERT_TRUE(LCK_unlock(lock));
  EXPECT_EQ(value(lock), LCK_FREE_VALUE);
  LCK_free(lock);
}

TEST_F(SemlockTest, OpenerWaitsUntilTheCreatorStampsTheSet) {
  int semid = semget(key(1), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(semid, 0);
  std::thread creator([semid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    semctl(semid, 0, SETVAL, LCK_FREE_VALUE);
    sembuf ops[2] = {{0, -LCK_FREE_VALUE, 0}, {0, LCK_FREE_VALUE, 0}};
    semop(semid, ops, 2);
  });
  LCK *lock = LCK_new(key(1), getgid());
  creator.join();
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(LCK_tryWriteLock(lock));
  LCK_unlock(lock);
  LCK_free(lock);
}

TEST_F(SemlockTest, SharedStringLengthNeedsALock) {
  GMEM h;
  ASSERT_EQ(gmem_open(&h, key(1), key(2), 0600), 0);
  EXPECT_EQ(gmem_len(&h), 0u);
  EXPECT_EQ(h.error, EINVAL);
  EXPECT_EQ(gmem_unlock(&h), -1);
  EXPECT_EQ(h.error, EINVAL);
  EXPECT_EQ(gmem_close(&h), 0);
}

TEST_F(SemlockTest, SharedStringResizeCopyAndEmpty) {
  GMEM h;
  ASSERT_EQ(gmem_open(&h, key(1), key(2), 0600), 0);
  ASSERT_EQ(gmem_writelock(&h), 0);
  EXPECT_EQ(gmem_readlock(&h), -1);
  EXPECT_EQ(h.error, EAGAIN);
  ASSERT_EQ(gmem_resize(&h, 5), 0);
  char *p = static_cast<char *>(gmem_ptr(&h));
  ASSERT_NE(p, nullptr);
  memcpy(p, "hello", 5);
  ASSERT_EQ(gmem_resize_and_copy(&h, 3), 0);
  p = static_cast<char *>(gmem_ptr(&h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 3), "hel");
  EXPECT_EQ(gmem_len(&h), 3u);
  ASSERT_EQ(gmem_unlock(&h), 0);

  // A second user sees the data, then the segment removed.
  GMEM other;
  ASSERT_EQ(gmem_open(&other, key(1), key(2), 0600), 0);
  ASSERT_EQ(gmem_writelock(&other), 0);
  EXPECT_EQ(gmem_len(&other), 3u);
  ASSERT_EQ(gmem_resize(&other, 0), 0);
  EXPECT_EQ(gmem_ptr(&other), nullptr);
  EXPECT_EQ(other.error, 0);
  ASSERT_EQ(gmem_unlock(&other), 0);

  ASSERT_EQ(gmem_readlock(&h), 0);
  EXPECT_EQ(gmem_len(&h), 0u);
  EXPECT_EQ(gmem_ptr(&h), nullptr);
  EXPECT_EQ(h.error, 0);
  ASSERT_EQ(gmem_unlock(&h), 0);

  // The first close leaves the objects for the other user, the last one
  // removes them.
  EXPECT_EQ(gmem_close(&h), 0);
  EXPECT_GE(semget(key(1), 0, 0), 0);
  EXPECT_EQ(gmem_close(&other), 0);
  EXPECT_LT(semget(key(1), 0, 0), 0);
  EXPECT_LT(shmget(key(2), 0, 0), 0);
}

TEST_F(SemlockTest, AttachFindsNoStringWithoutCreatingOne) {
  GMEM h;
  EXPECT_EQ(gmem_attach(&h, key(1), key(2)), -1);
  EXPECT_EQ(h.error, ENOENT);
  EXPECT_LT(semget(key(1), 0, 0), 0);
}

}  // namespace
