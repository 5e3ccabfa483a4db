// pwchange run for real, as root, on a pseudo-terminal, inside private
// namespaces where /usr/bin/make is a stand-in that records its arguments.
#include <pwd.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pwtools/challenge.h"
#include "tests/pwtools/pty_driver.h"
#include "tests/pwtools/pwtools_fixture.h"
#include "tests/support/nstest.h"

namespace {

using kavo::test::PtyDriver;
using kavo::test::read_file;

constexpr const char *kMonitorKey = "common/monitor_privkey";
constexpr const char *kPin = "proxy/current_sign_key_card_pin";
constexpr const char *kOrgKey = "proxy/consumers/consumers/orgA/current_key";
constexpr const char *kAdapterKey = "proxy/intkey";
constexpr const char *kManglerKey =
    "proxy/producers/producers/orgB/aggregate_dbs/db1/mangler_key";
const std::string kMangler("\0mangler", 8);
constexpr unsigned char kSalt[CHALLENGE_SALT_LEN] = {5, 5, 5, 5, 1, 2, 3, 4};

class PwchangeTest : public kavo::test::PwToolsTest {
 protected:
  void SetUp() override {
    PwToolsTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(KTREE_createBranch(tree_, "common"), 1);
    ASSERT_EQ(KTREE_createBranch(tree_, "proxy/consumers/consumers/orgA"), 1);
    ASSERT_EQ(KTREE_createBranch(
                  tree_, "proxy/producers/producers/orgB/aggregate_dbs/db1"),
              1);
    ASSERT_EQ(KTREE_writeString(tree_, kMonitorKey, "monitor-secret"), 1);
    ASSERT_EQ(KTREE_writeString(tree_, kPin, "1234"), 1);
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(KTREE_writeKey(tree_, kOrgKey, key, nullptr), 1);
    ASSERT_EQ(KTREE_writeKey(tree_, kAdapterKey, key, nullptr), 1);
    EVP_PKEY_free(key);
    ASSERT_EQ(
        KTREE_writeBinary(tree_, kManglerKey, kMangler.data(), kMangler.size()),
        1);
    give_tree_to_ui();
    // The stand-in make runs as ui and records its arguments.
    std::string dir = top_.make_dir("make");
    chown(dir.c_str(), ui_uid_, ui_gid_);
    make_ = dir + "/make";
    kavo::test::write_file(make_,
                           "#!/bin/sh\necho \"$@\" > " + dir + "/args\n");
    chmod(make_.c_str(), 0755);
    options_.binds.push_back({make_, "/usr/bin/make"});
  }

  struct Ids {
    uid_t real, effective;
    gid_t gid;
  };

  // Runs pwchange in the namespaces, answering the prompts with lines; as
  // root unless ids are given.
  int run(const std::vector<std::string> &args,
          const std::vector<std::string> &lines, std::string *output,
          std::optional<Ids> ids = std::nullopt) {
    int status = -1;
    kavo::test::expect_in_namespaces(options_, [&] {
      PtyDriver pty;
      if (ids) pty.run_as(ids->real, ids->effective, ids->gid);
      std::vector<std::string> argv{PWCHANGE_PATH};
      argv.insert(argv.end(), args.begin(), args.end());
      ASSERT_TRUE(pty.start(argv));
      for (const std::string &line : lines) {
        ASSERT_TRUE(pty.wait_for("password")) << pty.output();
        pty.type_line(line);
      }
      int got = pty.finish();
      kavo::test::write_file(top_.file("result"),
                             std::to_string(got) + "\n" + pty.output());
    });
    std::string result = read_file(top_.file("result"));
    status = std::stoi(result);
    if (output) *output = result.substr(result.find('\n') + 1);
    return status;
  }

  std::string plain(const char *field) {
    char *s = KTREE_readString(tree_, field);
    std::string out = s ? s : "<none>";
    OPENSSL_free(s);
    ERR_clear_error();
    return out;
  }
  std::string secret(const char *field, const char *password) {
    char *s = KTREE_readEncStringWithPwd(tree_, field, password);
    std::string out = s ? s : "<none>";
    OPENSSL_free(s);
    ERR_clear_error();
    return out;
  }
  bool key_opens(const char *password, const char *field = kOrgKey) {
    EVP_PKEY *k = KTREE_readKey(tree_, field, password);
    EVP_PKEY_free(k);
    ERR_clear_error();
    return k != nullptr;
  }
  std::string mangler(const char *password) {
    size_t len = 0;
    unsigned char *b =
        KTREE_readEncBinaryWithPwd(tree_, kManglerKey, &len, password);
    std::string out =
        b ? std::string(reinterpret_cast<char *>(b), len) : "<none>";
    OPENSSL_free(b);
    ERR_clear_error();
    return out;
  }
  void expect_secrets_under(const char *password, const char *not_under) {
    EXPECT_EQ(secret(kMonitorKey, password), "monitor-secret");
    EXPECT_EQ(secret(kPin, password), "1234");
    EXPECT_TRUE(key_opens(password));
    EXPECT_TRUE(key_opens(password, kAdapterKey));
    EXPECT_EQ(mangler(password), kMangler);
    if (not_under) {
      // CBC without a MAC: a wrong password passes the padding check about
      // once in 256 tries and gives garbage, never the value.
      EXPECT_NE(secret(kMonitorKey, not_under), "monitor-secret");
      EXPECT_FALSE(key_opens(not_under));
      EXPECT_FALSE(key_opens(not_under, kAdapterKey));
      EXPECT_NE(mangler(not_under), kMangler);
    }
  }

  kavo::test::NamespaceOptions options_;
  std::string make_;
};

TEST_F(PwchangeTest, FirstSetUpThenChange) {
  std::string out;
  ASSERT_EQ(run({"--password", "first-pw"}, {}, &out), 0) << out;
  EXPECT_EQ(read_file(top_.file("make/args")),
            "-f Makefile.proxy keys-update -C " + top_.path() + "/etc/\n");
  struct stat st;
  ASSERT_EQ(stat(challenge_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_size, CHALLENGE_FILE_LEN);
  EXPECT_EQ(checkChallengePath("first-pw"), 1);
  EXPECT_EQ(slot(), "first-pw");
  EXPECT_EQ(slot_owner(), static_cast<long>(ui_uid_));
  expect_secrets_under("first-pw", nullptr);
  std::string salt = read_file(challenge_path()).substr(0, 8);

  // A wrong current password changes nothing.
  std::string before = read_file(challenge_path());
  EXPECT_EQ(run({}, {"not-it"}, &out), 1);
  EXPECT_NE(out.find("Wrong password"), std::string::npos) << out;
  EXPECT_EQ(read_file(challenge_path()), before);
  EXPECT_EQ(slot(), "first-pw");

  // Two different new entries change nothing.
  EXPECT_EQ(run({}, {"first-pw", "new-one", "new-two"}, &out), 1);
  EXPECT_NE(out.find("Passwords do not match"), std::string::npos) << out;
  EXPECT_EQ(read_file(challenge_path()), before);

  ASSERT_EQ(run({}, {"first-pw", "second-pw", "second-pw"}, &out), 0) << out;
  EXPECT_EQ(read_file(challenge_path()).substr(0, 8), salt);
  EXPECT_EQ(checkChallengePath("second-pw"), 1);
  EXPECT_EQ(checkChallengePath("first-pw"), 0);
  EXPECT_EQ(slot(), "second-pw");
  expect_secrets_under("second-pw", "first-pw");
}

TEST_F(PwchangeTest, PasswordOptionKeepsTheFirst32Characters) {
  std::string long_password(40, 'p');
  long_password[31] = 'q';
  std::string out;
  ASSERT_EQ(run({"--password", long_password}, {}, &out), 0) << out;
  EXPECT_EQ(checkChallengePath(long_password.substr(0, 32).c_str()), 1);
}

// An empty "--password" is an empty entry: no challenge file that would
// take the empty password, no slot, no make.
TEST_F(PwchangeTest, EmptyPasswordOptionIsAReadError) {
  std::string out;
  EXPECT_EQ(run({"--password", ""}, {}, &out), 1);
  EXPECT_NE(out.find("Error reading password"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(challenge_path()));
  EXPECT_EQ(slot(), "");
  EXPECT_FALSE(std::filesystem::exists(top_.file("make/args")));
}

// Only root may set or change the password; the real user decides, so a
// start with root's rights by another user (a set-user-id install) is
// refused too.  Nothing changes and make does not run.
TEST_F(PwchangeTest, RefusesUsersOtherThanRoot) {
  passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const uid_t nobody = pw->pw_uid;
  const gid_t nogroup = pw->pw_gid;
  struct Case {
    const char *what;
    Ids ids;
  } cases[] = {
      {"unprivileged user", {nobody, nobody, nogroup}},
      {"effective root only", {nobody, 0, nogroup}},
  };
  const std::string make_args = top_.file("make/args");
  const std::string refused = "This program must be run as root";
  std::string out;

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run({"--password", "pw"}, {}, &out, c.ids), 1);
    EXPECT_NE(out.find(refused), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(challenge_path()));
    EXPECT_EQ(slot(), "");
    EXPECT_EQ(plain(kMonitorKey), "monitor-secret");
    EXPECT_TRUE(key_opens(nullptr));
    EXPECT_FALSE(std::filesystem::exists(make_args));
  }

  ASSERT_EQ(run({"--password", "first-pw"}, {}, &out), 0) << out;
  std::filesystem::remove(make_args);
  const std::string before = read_file(challenge_path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run({}, {}, &out, c.ids), 1);
    EXPECT_NE(out.find(refused), std::string::npos) << out;
    EXPECT_EQ(read_file(challenge_path()), before);
    EXPECT_EQ(slot(), "first-pw");
    expect_secrets_under("first-pw", nullptr);
    EXPECT_FALSE(std::filesystem::exists(make_args));
  }
}

// Make's failure is the command's failure, after everything else is done;
// a make that cannot even be started says why, as its exec would.
TEST_F(PwchangeTest, FailingMakeIsReported) {
  struct Case {
    const char *what;
    const char *script;
    mode_t mode;
    const char *message;
  } cases[] = {
      {"make fails", "#!/bin/sh\nexit 2\n", 0755, "make keys-update failed"},
      {"make cannot start", "#!/bin/sh\n", 0644, "execl: Permission denied"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kavo::test::write_file(make_, c.script);
    chmod(make_.c_str(), c.mode);
    remove_slot();
    std::filesystem::remove(challenge_path());
    std::string out;
    EXPECT_EQ(run({"--password", "pw"}, {}, &out), 1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(slot(), "pw");
  }
}

// Both entries of a new password are asked for before either is judged;
// an empty entry is a failed read and changes nothing.
TEST_F(PwchangeTest, EmptyNewEntryIsAReadError) {
  const std::string retype = "Please retype the new password";
  const std::string error = "Error reading password";
  struct Case {
    const char *what;
    std::vector<std::string> lines;
  } cases[] = {
      {"first entry empty", {"", "some-pw"}},
      {"second entry empty", {"some-pw", ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(run({}, c.lines, &out), 1);
    size_t asked = out.find(retype);
    EXPECT_NE(asked, std::string::npos) << out;
    EXPECT_NE(out.find(error, asked == std::string::npos ? 0 : asked),
              std::string::npos)
        << out;
    EXPECT_FALSE(std::filesystem::exists(challenge_path()));
    EXPECT_EQ(slot(), "");
  }
}

// A challenge file that is no regular file of root's is refused at once
// and never replaced: a FIFO in its place would hold pwchange up for good,
// and a file of another user could carry a password of his choosing.
TEST_F(PwchangeTest, ChallengeFileMustBeARegularFileOfRoot) {
  const std::string path = challenge_path();
  struct Case {
    const char *what;
    std::function<bool()> make;
    const char *said;
  } cases[] = {
      {"a FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; },
       "not a regular file"},
      {"a link",
       [&] {
         return replaceChallengeFile((path + "-real").c_str(), "pw", kSalt) ==
                    1 &&
                symlink((path + "-real").c_str(), path.c_str()) == 0;
       },
       "symbolic link"},
      {"a file of another user",
       [&] {
         return replaceChallengeFile(path.c_str(), "pw", kSalt) == 1 &&
                chown(path.c_str(), ui_uid_, 0) == 0;
       },
       "not owned by root"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    std::string out;
    EXPECT_EQ(run({"--password", "new-pw"}, {}, &out), 1);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(slot(), "");
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-real");
  }
}

// A slot that another user made and holds is reported at once, with its
// owner and how to remove it, before the challenge file is touched.
TEST_F(PwchangeTest, ForeignSlotIsReportedWithItsOwner) {
  passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  key_t semkey = ftok(top_.path().c_str(), GLOBALSTRING_SEM_PROJECT);
  int semid = semget(semkey, 2, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(semid, 0);
  // Its lock taken and the set stamped as ready: a joiner would wait.
  unsigned short held[2] = {0, 100};
  ASSERT_EQ(semctl(semid, 0, SETALL, held), 0);
  sembuf stamp[2] = {{1, -1, 0}, {1, 1, 0}};
  ASSERT_EQ(semop(semid, stamp, 2), 0);
  semid_ds ds;
  ASSERT_EQ(semctl(semid, 0, IPC_STAT, &ds), 0);
  ds.sem_perm.uid = pw->pw_uid;
  ASSERT_EQ(semctl(semid, 0, IPC_SET, &ds), 0);
  std::string out;
  EXPECT_EQ(run({"--password", "new-pw"}, {}, &out), 1);
  EXPECT_NE(out.find("owned by nobody"), std::string::npos) << out;
  EXPECT_NE(out.find("ipcrm -s " + std::to_string(semid)), std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(challenge_path()));
  semctl(semid, 0, IPC_RMID);
}

}  // namespace
