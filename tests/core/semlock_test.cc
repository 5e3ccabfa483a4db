/*
 * Checks the semaphore lock (LCK) and the shared string guarded by it (GMEM) against real System V
 * objects, with forked processes as the rival users. A child reports over a pipe once it has its
 * lock or its handlers, and the parent reads that byte before it goes on, so the order of events
 * does not hang on timing. LCK failures are read from the OpenSSL error queue, where the oldest
 * entry holds the system's errno and the newest the library's reason, while GMEM failures are read
 * from the handle's error field.
 */
#include "core/semlock.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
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
    // These objects outlive the process, so they must be removed by hand. A lookup without
    // IPC_CREAT returns -1 for a key that was not used, and nothing is removed then.
    for (int project : {1, 2, 3}) {
      key_t k = key(project);
      int sem = semget(k, 0, 0);
      if (sem >= 0) semctl(sem, 0, IPC_RMID);
      int shm = shmget(k, 0, 0);
      if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    }
    ERR_clear_error();
  }
  // ftok looks at the directory itself, so the keys can be computed again in TearDown because dir_
  // is destroyed later than that.
  key_t key(int project) { return ftok(dir_.path().c_str(), project); }
  // Reads the kernel's count rather than the handle's levels: LCK_FREE_VALUE when free, one less
  // for a reading handle, 0 under a writer.
  static int value(LCK *lock) { return semctl(LCK_semid(lock), 0, GETVAL); }
  static int newest_reason() { return ERR_GET_REASON(ERR_peek_last_error()); }

  kavo::test::TempDir dir_;
};

// A child that takes the lock of key, reports 'y' or 'n' on the pipe and
// holds the lock until it is killed.
struct Holder {
  // Stays -1 when pipe or fork fails. kill_and_wait must not pass that on, since kill(-1) signals
  // every process the user may reach.
  pid_t pid = -1;
  // Stays 0 when no report arrives, so a failed setup is told apart from a refused lock ('n').
  char answer = 0;
  Holder(key_t key, bool write) {
    int fds[2];
    if (pipe(fds) < 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The child opens a handle of its own after the fork, because the kernel keeps undo records
      // per process and a child does not inherit them.
      LCK *lock = LCK_new(key, getgid());
      char c = lock && (write ? LCK_writeLock(lock) : LCK_readLock(lock)) ? 'y'
                                                                          : 'n';
      if (::write(fds[1], &c, 1) != 1) _exit(2);
      // Sleeping keeps the lock held. The _exit calls keep the child from running on into the test
      // body and the TearDown it shares with the parent.
      pause();
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early makes read return 0
    // instead of blocking.
    close(fds[1]);
    if (read(fds[0], &answer, 1) != 1) answer = 0;
    close(fds[0]);
  }
  void kill_and_wait() {
    if (pid <= 0) return;
    // SIGKILL cannot be caught, so the child has no chance to unlock by itself. waitpid then holds
    // the caller until the process is gone, and pid = -1 turns the destructor's second call into a
    // no-op.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { kill_and_wait(); }
};

// The semaphore moves at the first lock and the last unlock, and the levels between are counted in
// the handle. For two reads the count goes down by 1, stays there through the first unlock and is
// full again after the second.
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
  // A writer needs every unit and this handle holds one itself, so waiting would never end. The
  // call fails instead and leaves the read level at 1, which is why one unlock is enough
  // afterwards.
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
  // The death test runs the statement in a child process, so the handle is unharmed here and can
  // still be freed.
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

  // The child still holds its one unit after our own unlock, so the full count a writer needs is
  // not there.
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
  // The try variant does not wait, so success means that the units are back already. The count
  // after the unlock shows that none was lost or added.
  EXPECT_TRUE(LCK_tryWriteLock(lock));
  ASSERT_TRUE(LCK_unlock(lock));
  EXPECT_EQ(value(lock), LCK_FREE_VALUE);
  LCK_free(lock);
}

TEST_F(SemlockTest, OpenerWaitsUntilTheCreatorStampsTheSet) {
  // A set made by plain semget has no last-operation time yet. SETVAL does not set one, but semop
  // does.
  int semid = semget(key(1), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(semid, 0);
  std::thread creator([semid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    semctl(semid, 0, SETVAL, LCK_FREE_VALUE);
    // Takes all units and gives them back in one atomic call: the count ends where it was, and the
    // set now carries an operation time.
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

// A set that another user made or may change could hold every process of
// the installation up for good: it is refused at once, naming its owner.
TEST_F(SemlockTest, ForeignLockSetsAreRefusedPromptly) {
  // Only root may switch to another user's id and hand a set to a different owner.
  if (getuid() != 0) GTEST_SKIP() << "needs root to plant sets";
  passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  const gid_t other_group = nobody->pw_gid;
  struct Case {
    const char *what;
    // IPC_SET can change the owner but not the creator, so this case needs a child that runs as
    // the other user.
    bool made_by_other;
    uid_t owner;
    gid_t group;
    int mode;
    bool accepted;
  } cases[] = {
      {"ours", false, 0, getgid(), 0660, true},
      {"others may read", false, 0, getgid(), 0664, true},
      {"owned by another user", false, other, getgid(), 0600, false},
      {"made by another user", true, 0, getgid(), 0600, false},
      {"others may write", false, 0, getgid(), 0666, false},
      {"a foreign group may write", false, 0, other_group, 0660, false},
      {"a foreign group may only read", false, 0, other_group, 0640, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [&] {
      int id = semget(key(1), 1, IPC_CREAT | IPC_EXCL | 0600);
      if (id < 0) return -1;
      semctl(id, 0, SETVAL, LCK_FREE_VALUE);
      // Stamped as ready, and held: a process that joined would wait.
      sembuf take = {0, -LCK_FREE_VALUE, 0};
      // Without SEM_UNDO the units stay taken after the creating child exits. LCK_new must
      // therefore give its answer without trying to get the lock.
      return semop(id, &take, 1);
    };
    if (c.made_by_other) {
      pid_t pid = fork();
      // The switch of user happens in a child because the process could not become root again.
      if (pid == 0) _exit(setuid(other) == 0 && make() == 0 ? 0 : 1);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ASSERT_EQ(make(), 0);
    }
    // The set may have been made in the child, whose id does not reach this process, so it is
    // looked up by key.
    int semid = semget(key(1), 0, 0);
    ASSERT_GE(semid, 0);
    semid_ds ds;
    ASSERT_EQ(semctl(semid, 0, IPC_STAT, &ds), 0);
    ds.sem_perm.uid = c.owner;
    ds.sem_perm.gid = c.group;
    ds.sem_perm.mode = static_cast<unsigned short>(c.mode);
    ASSERT_EQ(semctl(semid, 0, IPC_SET, &ds), 0);

    LCK *lock = LCK_new(key(1), getgid());
    EXPECT_EQ(lock != nullptr, c.accepted);
    if (!lock) {
      const char *data = nullptr;
      int flags = 0;
      unsigned long e = ERR_peek_error_data(&data, &flags);
      EXPECT_EQ(ERR_GET_REASON(e), EPERM);
      std::string text = data ? data : "";
      // The text must name the foreign party, whether creator or owner. "others may write" has
      // root as both, so "root" is expected there.
      EXPECT_NE(text.find(c.made_by_other || c.owner != 0 ? "nobody" : "root"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("ipcrm -s " + std::to_string(semid)),
                std::string::npos)
          << text;
    }
    LCK_free(lock);
    ERR_clear_error();
    // The next case creates the set with IPC_EXCL and would fail if this one were still there.
    semctl(semid, 0, IPC_RMID);
  }
}

// After a fork each process has its own copy, so a signal to the child does not set the flag in
// the parent.
std::atomic<int> stop_requested{0};
int stop_check(void *) { return stop_requested.load(); }
void on_stop(int) { stop_requested.store(1); }

// A daemon that waits for a lock ends when its stop flag is set: its
// cancel check ends the wait with EINTR.
TEST_F(SemlockTest, StopFlagEndsAWaitForTheLock) {
  Holder writer(key(1), true);
  ASSERT_EQ(writer.answer, 'y');
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    LCK_setCancelCheck(stop_check, nullptr);
    LCK *lock = LCK_new(key(1), getgid());
    // The byte goes out after the handler and the check are in place. A SIGTERM sent earlier would
    // kill the child by default action.
    if (!lock || ::write(ready[1], "w", 1) != 1) _exit(1);
    int got = LCK_writeLock(lock);
    unsigned long e = ERR_peek_error();
    // Exit status 3 stands for the expected failure, 2 for another outcome of the wait and 1 for a
    // failed setup.
    _exit(!got && ERR_GET_REASON(e) == EINTR &&
                  ERR_GET_REASON(ERR_peek_last_error()) ==
                      UTIL_R_CANNOT_GET_WRITE_LOCK
              ? 3
              : 2);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // Bounded: a wait that ignores the flag is killed and fails the test.
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the waiting process did not stop";
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // A set flag does not keep a holder from giving its lock back.
  stop_requested.store(1);
  LCK_setCancelCheck(stop_check, nullptr);
  LCK *lock = LCK_new(key(1), getgid());
  ASSERT_NE(lock, nullptr);
  writer.kill_and_wait();
  // The lock is free now that the writer is dead, so the set flag alone makes this fail. With the
  // flag cleared the same call succeeds.
  EXPECT_FALSE(LCK_writeLock(lock));
  stop_requested.store(0);
  EXPECT_TRUE(LCK_writeLock(lock));
  stop_requested.store(1);
  EXPECT_TRUE(LCK_unlock(lock));
  EXPECT_EQ(value(lock), LCK_FREE_VALUE);
  // The check is not tied to a handle, so it is taken out before other tests use locks.
  LCK_setCancelCheck(nullptr, nullptr);
  stop_requested.store(0);
  LCK_free(lock);
}

TEST_F(SemlockTest, SharedStringLengthNeedsALock) {
  GMEM h;
  ASSERT_EQ(gmem_open(&h, key(1), key(2), 0600), 0);
  // A length of 0 alone is ambiguous: EINVAL marks the missing lock, while an empty string leaves
  // error at 0.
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
  // Shrinking from 5 to 3 keeps the first bytes, "hel". The pointer is fetched again because a
  // resize may replace the segment, and no NUL is stored, hence the explicit length.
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
  // A null pointer with error 0 means an empty string, not a failure.
  EXPECT_EQ(gmem_ptr(&other), nullptr);
  EXPECT_EQ(other.error, 0);
  ASSERT_EQ(gmem_unlock(&other), 0);

  // This handle last saw 3 bytes. Taking the lock again must bring it up to date with the other
  // handle's resize.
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
  // The lookup proves that the failed attach left no lock set behind.
  EXPECT_LT(semget(key(1), 0, 0), 0);
}

}  // namespace
