/*
 * Exercises the challenge file, which holds an 8-byte salt followed by a 16-byte verifier, and the
 * reading of a password from a terminal. The fixture gives each file test its own top directory
 * and takes the path from getChallengePath, so that checkChallengePath, which is given only a
 * password, finds the file the test wrote through path_. Files are made by the real writers or
 * byte by byte, then read back to tell a match (1), a wrong password (0) and an unusable file (-1)
 * apart. The terminal tests stand outside the fixture and use a pseudo-terminal instead.
 */
#include "pwtools/challenge.h"

#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/ktree.h"
#include "tests/pwtools/pty_driver.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::read_file;
using kavo::test::write_file;

constexpr unsigned char kSalt[CHALLENGE_SALT_LEN] = {1, 2, 3, 4, 5, 6, 7, 8};

class ChallengeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before getChallengePath is called and again in TearDown, so that no test starts with
    // the flag as an earlier one left it.
    KTREE_root_initialized = 0;
    top_.make_dir("etc/kavo/proxy");
    char buf[CHALLENGE_PATH_BUF];
    ASSERT_NE(getChallengePath(buf, sizeof buf), nullptr);
    path_ = buf;
  }
  void TearDown() override {
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }
  FILE *open_file() { return fopen(path_.c_str(), "rb"); }

  kavo::test::TempTopDir top_;
  std::string path_;
};

TEST_F(ChallengeTest, PathLiesUnderTheConfigurationRoot) {
  EXPECT_EQ(path_, top_.file("etc/kavo/proxy/master_pwd_challenge"));
  // The part below the top directory alone has 35 characters, so 16 bytes can never hold the path:
  // the result must be null, not a shortened path.
  char small[16];
  EXPECT_EQ(getChallengePath(small, sizeof small), nullptr);
}

// The file is root's from the moment it has its name: owner and mode are
// set on the descriptor, not by name after the rename (a name a group
// member could point elsewhere meanwhile).
TEST_F(ChallengeTest, ReplacedFileBelongsToRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  // With another effective group, a newly created file would not normally get group 0 by itself,
  // so the group check below shows that the function sets it.
  ASSERT_EQ(setegid(pw->pw_gid), 0);
  int rc = replaceChallengeFile(path_.c_str(), "pw", kSalt);
  // Restored before rc is judged: a failed assertion leaves the test at once, and later tests
  // would run under the wrong group.
  ASSERT_EQ(setegid(0), 0);
  ASSERT_EQ(rc, 1);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  FILE *f = openChallengeFile(path_.c_str());
  ASSERT_NE(f, nullptr);
  fclose(f);
}

TEST_F(ChallengeTest, VerifiesOnlyThePasswordItWasWrittenWith) {
  ASSERT_EQ(replaceChallengeFile(path_.c_str(), "correct horse", kSalt), 1);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, CHALLENGE_FILE_LEN);
  EXPECT_EQ(read_file(path_).substr(0, 8),
            std::string(reinterpret_cast<const char *>(kSalt), 8));
  EXPECT_EQ(checkChallengePath("correct horse"), 1);
  // Same length and only the last letter differs, so a check of just a prefix would be caught.
  EXPECT_EQ(checkChallengePath("correct horsf"), 0);
  EXPECT_EQ(checkChallengePath(""), 0);
}

TEST_F(ChallengeTest, SaltChangesTheVerifier) {
  unsigned char other[CHALLENGE_SALT_LEN] = {8, 7, 6, 5, 4, 3, 2, 1};
  unsigned char a[CHALLENGE_VERIFIER_LEN], b[CHALLENGE_VERIFIER_LEN];
  ASSERT_EQ(computePasswordVerifier("pw", kSalt, a), 1);
  ASSERT_EQ(computePasswordVerifier("pw", other, b), 1);
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

// The comparison covers all 16 bytes: a verifier beginning with 0 is not
// an empty string that anything matches.
TEST_F(ChallengeTest, VerifierIsComparedOverAllBytes) {
  unsigned char verifier[CHALLENGE_VERIFIER_LEN];
  ASSERT_EQ(computePasswordVerifier("pw", kSalt, verifier), 1);
  std::string content(reinterpret_cast<const char *>(kSalt), 8);
  std::string stored(reinterpret_cast<const char *>(verifier), 16);
  stored[0] = '\0';
  // Changing the last byte as well makes the stored verifier wrong even if its first byte happened
  // to be 0 already.
  stored[15] ^= 1;
  write_file(path_, content + stored);
  FILE *f = open_file();
  EXPECT_EQ(checkChallengeFile(f, "pw"), 0);
  fclose(f);
}

TEST_F(ChallengeTest, ShortFiles) {
  struct Case {
    std::string content;
    int salt_read;
    int check;
  };
  // Eight bytes fill the salt but leave no verifier, so the salt reads (1) while the check fails
  // (-1); four bytes are not even a salt.
  const Case cases[] = {{"", 0, -1}, {"12345678", 1, -1}, {"1234", 0, -1}};
  for (const Case &c : cases) {
    write_file(path_, c.content);
    FILE *f = open_file();
    unsigned char salt[CHALLENGE_SALT_LEN];
    EXPECT_EQ(readChallengeSalt(f, salt), c.salt_read) << c.content.size();
    EXPECT_EQ(checkChallengeFile(f, "pw"), c.check) << c.content.size();
    fclose(f);
  }
  EXPECT_EQ(readChallengeSalt(nullptr, nullptr), 0);
  EXPECT_EQ(checkPasswordVerifier(nullptr, "pw", kSalt), 0);
  // A missing file is also -1, distinct from the 0 of a wrong password.
  unlink(path_.c_str());
  EXPECT_EQ(checkChallengePath("pw"), -1);
}

TEST_F(ChallengeTest, WriteChallengeFileWritesSaltAndVerifier) {
  FILE *f = fopen(path_.c_str(), "wb");
  ASSERT_EQ(writeChallengeFile(f, "pw", kSalt), 1);
  // Closing flushes the buffered bytes, which the check then reads through the path.
  fclose(f);
  EXPECT_EQ(checkChallengePath("pw"), 1);
}

TEST(ReadPasswordNoEcho, RefusesStreamsThatAreNoTerminal) {
  char buf[MASTER_PASSWORD_BUF];
  EXPECT_EQ(readPasswordNoEcho(nullptr, buf, sizeof buf), -1);
  FILE *f = tmpfile();
  EXPECT_EQ(readPasswordNoEcho(f, buf, sizeof buf), -1);
  fclose(f);
}

// A 40-character line fills the buffer with 32 characters; the rest of the
// line is dropped, so the next read gets the next line.  Echo is off while
// reading and back on afterwards.
TEST(ReadPasswordNoEcho, CutsLongLinesAndRestoresEcho) {
  kavo::test::PtyDriver pty;
  ASSERT_FALSE(pty.slave_name().empty());
  FILE *term = fopen(pty.slave_name().c_str(), "r+");
  ASSERT_NE(term, nullptr);
  // All three lines wait in the terminal before the first read, so a read that threw away pending
  // input would lose them.
  pty.type_line(std::string(40, 'a'));
  pty.type_line("second");
  pty.type_line("");
  char buf[MASTER_PASSWORD_BUF];
  EXPECT_EQ(readPasswordNoEcho(term, buf, sizeof buf), 32);
  EXPECT_EQ(std::string(buf), std::string(32, 'a'));
  EXPECT_EQ(readPasswordNoEcho(term, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "second");
  // An empty line counts as 0 characters, unlike the -1 for a stream that is no terminal.
  EXPECT_EQ(readPasswordNoEcho(term, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  termios t;
  ASSERT_EQ(tcgetattr(fileno(term), &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  fclose(term);
}

}  // namespace
