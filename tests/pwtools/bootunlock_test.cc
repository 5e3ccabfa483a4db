// bootunlock run for real, as root, with a pseudo-terminal put over
// /dev/tty1 inside private namespaces.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pwtools/challenge.h"
#include "tests/pwtools/pty_driver.h"
#include "tests/pwtools/pwtools_fixture.h"
#include "tests/support/nstest.h"

namespace {

using kavo::test::PtyDriver;

constexpr unsigned char kSalt[CHALLENGE_SALT_LEN] = {9, 8, 7, 6, 5, 4, 3, 2};

class BootunlockTest : public kavo::test::PwToolsTest {
 protected:
  void set_up_password(const char *password) {
    ASSERT_EQ(replaceChallengeFile(challenge_path().c_str(), password, kSalt),
              1);
  }
  // Runs bootunlock with the console answering lines after each prompt;
  // the exit status, the console's output in *console.
  int run(const std::vector<std::string> &lines, std::string *console) {
    kavo::test::expect_in_namespaces([&] {
      PtyDriver tty;
      ASSERT_TRUE(kavo::test::bind_over(tty.slave_name(), "/dev/tty1"));
      ASSERT_TRUE(tty.start({BOOTUNLOCK_PATH}, false));
      for (const std::string &line : lines) {
        ASSERT_TRUE(tty.wait_for("of 3)")) << tty.output();
        tty.type_line(line);
      }
      int got = tty.finish();
      kavo::test::write_file(top_.file("result"),
                             std::to_string(got) + "\n" + tty.output());
    });
    std::string result = kavo::test::read_file(top_.file("result"));
    if (console) *console = result.substr(result.find('\n') + 1);
    return std::stoi(result);
  }
};

TEST_F(BootunlockTest, NothingToDoWithoutChallengeFile) {
  std::string console;
  EXPECT_EQ(run({}, &console), 0);
  EXPECT_EQ(console, "");
  EXPECT_EQ(slot(), "");
}

TEST_F(BootunlockTest, ThreeWrongPasswordsLeaveTheSlotEmpty) {
  set_up_password("right");
  std::string console;
  EXPECT_EQ(run({"wrong1", "wrong2", "wrong3"}, &console), 1);
  for (const char *text :
       {"(attempt 1 of 3)", "(attempt 2 of 3)", "(attempt 3 of 3)",
        "Wrong password", "Continuing without master password..."})
    EXPECT_NE(console.find(text), std::string::npos) << text << console;
  EXPECT_EQ(console.find("wrong1"), std::string::npos) << "echoed";
  EXPECT_EQ(slot(), "");
}

// An empty line uses up an attempt; the right password then fills the
// slot as user ui, and a second run has nothing to do.
TEST_F(BootunlockTest, RightPasswordAtSecondAttempt) {
  set_up_password("right");
  std::string console;
  EXPECT_EQ(run({"", "right"}, &console), 0) << console;
  EXPECT_NE(console.find("(attempt 2 of 3)"), std::string::npos);
  EXPECT_EQ(console.find("(attempt 3 of 3)"), std::string::npos);
  EXPECT_EQ(slot(), "right");
  EXPECT_EQ(slot_owner(), static_cast<long>(ui_uid_));
  EXPECT_EQ(run({}, &console), 0);
  EXPECT_EQ(console, "");
}

// Only a missing file means "not set up": one that cannot be read, or is
// not a regular file of root's, is an error, found at once (a FIFO in its
// place must not hold the boot up).
TEST_F(BootunlockTest, UnreadableChallengeFileIsAnError) {
  const std::string path = challenge_path();
  struct Case {
    const char *what;
    std::function<bool()> make;
  } cases[] = {
      {"a link to itself",
       [&] { return symlink(path.c_str(), path.c_str()) == 0; }},
      {"a FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; }},
      {"a link to the real file",
       [&] {
         return replaceChallengeFile((path + "-real").c_str(), "right",
                                     kSalt) == 1 &&
                symlink((path + "-real").c_str(), path.c_str()) == 0;
       }},
      {"a file of another user",
       [&] {
         return replaceChallengeFile(path.c_str(), "right", kSalt) == 1 &&
                chown(path.c_str(), ui_uid_, 0) == 0;
       }},
      {"a branch", [&] { return mkdir(path.c_str(), 0700) == 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    std::string console;
    EXPECT_EQ(run({}, &console), 1);
    EXPECT_EQ(console.find("of 3)"), std::string::npos) << console;
    EXPECT_EQ(slot(), "");
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-real");
  }
}

}  // namespace
