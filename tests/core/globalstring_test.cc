#include "core/globalstring.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "core/util_err.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

uid_t uid_of(const char *name) {
  passwd *pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// Runs body in a child as the given user; the child's exit status.
int run_as(const char *name, const std::function<int()> &body) {
  passwd *pw = getpwnam(name);
  if (!pw) return -1;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(gid) < 0 || setuid(uid) < 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child that may not outlive 20 seconds (a reader blocked
// for good fails the test instead of hanging it); its exit status, or -1
// when it was killed or crashed.
int run_in_child(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether an entry's data on the queue holds text; empties the queue.
bool queue_mentions(const std::string &text) {
  bool found = false;
  const char *data = nullptr;
  int flags = 0;
  while (ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags))
    if ((flags & ERR_TXT_STRING) && data && strstr(data, text.c_str()))
      found = true;
  return found;
}

// Every test gets its own top directory and so its own slot keys; the slot
// is removed at the end.
class GlobalStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || uid_of(GLOBALSTRING_OWNER) == static_cast<uid_t>(-1))
      GTEST_SKIP() << "needs root and the user " GLOBALSTRING_OWNER;
    // Children of other users must be able to reach the top directory.
    chmod(top_.path().c_str(), 0755);
    ERR_load_UTIL_strings();
    ERR_clear_error();
  }
  void TearDown() override {
    kavo::test::remove_password_slot(top_.path());
    ERR_clear_error();
  }
  key_t key(int project) { return ftok(top_.path().c_str(), project); }
  bool slot_exists() {
    return semget(key(GLOBALSTRING_SEM_PROJECT), 0, 0) >= 0;
  }
  // Creates the slot's objects with the given mode in a child of name.
  void plant_slot(const char *name, int mode) {
    key_t sem = key(GLOBALSTRING_SEM_PROJECT);
    key_t ctl = key(GLOBALSTRING_MEM_PROJECT);
    ASSERT_EQ(run_as(name,
                     [&] {
                       GMEM h;
                       return gmem_open(&h, sem, ctl, mode) == 0 &&
                                      gmem_detach(&h) == 0
                                  ? 0
                                  : 1;
                     }),
              0);
  }

  kavo::test::TempTopDir top_;
};

TEST_F(GlobalStringTest, ReadingAMissingSlotCreatesNothing) {
  EXPECT_EQ(UTIL_globalStringRead(), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(slot_exists());
}

TEST_F(GlobalStringTest, WrittenAsUiAndReadBack) {
  ASSERT_EQ(
      run_as(GLOBALSTRING_OWNER,
             [] { return UTIL_globalStringWrite("s3cret", 0600) ? 0 : 1; }),
      0);
  semid_ds ds;
  int semid = semget(key(GLOBALSTRING_SEM_PROJECT), 0, 0);
  ASSERT_GE(semid, 0);
  ASSERT_EQ(semctl(semid, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.uid, uid_of(GLOBALSTRING_OWNER));
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);

  char *password = UTIL_globalStringRead();
  ASSERT_NE(password, nullptr);
  EXPECT_STREQ(password, "s3cret");
  UTIL_globalStringFree(password);
  // The owner reads it too.
  EXPECT_EQ(run_as(GLOBALSTRING_OWNER,
                   [] {
                     char *p = UTIL_globalStringRead();
                     int ok = p && std::string(p) == "s3cret";
                     UTIL_globalStringFree(p);
                     return ok ? 0 : 1;
                   }),
            0);
}

TEST_F(GlobalStringTest, ReplaceAndEmpty) {
  ASSERT_TRUE(UTIL_globalStringWrite("x", 0600));
  char *p = UTIL_globalStringRead();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "x");
  UTIL_globalStringFree(p);

  ASSERT_TRUE(UTIL_globalStringWrite("longer password", 0600));
  p = UTIL_globalStringRead();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "longer password");
  UTIL_globalStringFree(p);

  ASSERT_TRUE(UTIL_globalStringWrite(nullptr, 0600));
  EXPECT_EQ(UTIL_globalStringRead(), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(GlobalStringTest, WriterNeverGrantsGroupOrOtherAccess) {
  ASSERT_TRUE(UTIL_globalStringWrite("pw", 0666));
  semid_ds ds;
  ASSERT_EQ(
      semctl(semget(key(GLOBALSTRING_SEM_PROJECT), 0, 0), 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

TEST_F(GlobalStringTest, RefusesASlotOfAnotherUser) {
  plant_slot("nobody", 0600);
  EXPECT_EQ(UTIL_globalStringRead(), nullptr);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()),
            UTIL_R_CANNOT_OPEN_SHARED_MEMORY);
  ERR_clear_error();
  EXPECT_FALSE(UTIL_globalStringWrite("mine", 0600));
  ERR_clear_error();

  // Its owner holds its lock: we are refused at once, told whose it is,
  // instead of waiting for good.
  int semid = semget(key(GLOBALSTRING_SEM_PROJECT), 0, 0);
  ASSERT_GE(semid, 0);
  ASSERT_EQ(semctl(semid, 0, SETVAL, 0), 0);
  EXPECT_EQ(run_in_child([] {
              bool refused = UTIL_globalStringRead() == nullptr &&
                             ERR_GET_REASON(ERR_peek_last_error()) ==
                                 UTIL_R_CANNOT_OPEN_SHARED_MEMORY &&
                             queue_mentions("owned by nobody");
              return refused && !UTIL_globalStringWrite("mine", 0600) &&
                             queue_mentions("ipcrm -s")
                         ? 0
                         : 1;
            }),
            0);
}

// The control segment's length is only a claim: a reader copies no more
// than the data segment holds.
TEST_F(GlobalStringTest, LengthBeyondTheDataSegmentIsRefused) {
  ASSERT_TRUE(UTIL_globalStringWrite("pw", 0600));
  int ctl = shmget(key(GLOBALSTRING_MEM_PROJECT), 0, 0);
  ASSERT_GE(ctl, 0);
  auto *control = static_cast<GMEM_CONTROL *>(shmat(ctl, nullptr, 0));
  ASSERT_NE(control, reinterpret_cast<GMEM_CONTROL *>(-1));
  uint64_t claimed = 64 * 1024 * 1024;
  memcpy(control->len, &claimed, sizeof claimed);
  shmdt(control);
  EXPECT_EQ(run_in_child([] {
              char *p = UTIL_globalStringRead();
              bool refused =
                  p == nullptr && ERR_GET_REASON(ERR_peek_last_error()) ==
                                      UTIL_R_CANNOT_GET_SHARED_MEMORY_POINTER;
              UTIL_globalStringFree(p);
              return refused ? 0 : 1;
            }),
            0);
  // A writer replaces the damaged content as usual.
  ASSERT_TRUE(UTIL_globalStringWrite("new", 0600));
  char *p = UTIL_globalStringRead();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "new");
  UTIL_globalStringFree(p);
}

TEST_F(GlobalStringTest, RefusesASlotWithGroupOrOtherBits) {
  for (int mode : {0640, 0606}) {
    plant_slot("root", mode);
    EXPECT_EQ(UTIL_globalStringRead(), nullptr) << std::oct << mode;
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()),
              UTIL_R_CANNOT_OPEN_SHARED_MEMORY);
    EXPECT_FALSE(UTIL_globalStringWrite("mine", 0600));
    ERR_clear_error();
    TearDown();
  }
}

TEST_F(GlobalStringTest, OtherUsersCannotOpenTheSlot) {
  ASSERT_TRUE(UTIL_globalStringWrite("pw", 0600));
  EXPECT_EQ(run_as("nobody",
                   [] {
                     char *p = UTIL_globalStringRead();
                     unsigned long e = ERR_peek_last_error();
                     return !p && ERR_GET_REASON(e) ==
                                        UTIL_R_CANNOT_OPEN_SHARED_MEMORY
                                ? 0
                                : 1;
                   }),
            0);
}

}  // namespace
