// dhpost against real peers: nsd serving the directory, lighttpd running a
// stand-in central key intake on two addresses, a stand-in pushrelay; the
// posted message is read apart and every signature checked by openssl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/pairseal2.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/support/directory.h"
#include "tests/support/lighttpd.h"
#include "tests/support/password_tree.h"
#include "tests/support/pki.h"
#include "tests/support/run_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

using namespace kavo::test;
using namespace kavo::test::pki;

constexpr char kPassword[] = "master-pw-1";
constexpr char kKeyField[] = "common/monitor_privkey";

// One row per certificate, not per organisation: C1 has two, told apart by next.
struct Org {
  const char *name;
  char role;
  int next;  // key generation: 0 current_key, 1 new_key
  const char *label;
};
// DirectoryAndRegisteredDecideTheEntries compares the posted entries in this order. A label must
// start with the organisation's name and with the role's letter, since entries() checks both.
const Org kCerts[] = {
    {"P1", 'P', 0, "P1cur"}, {"C1", 'C', 0, "C1cur"}, {"C1", 'C', 1, "C1new"}};

class DhpostTest : public ::testing::Test {
 protected:
  // The order counts: the intake script is in place before the web server starts, and the master
  // password is stored before write_tree, whose KTREE_writeEncString call is given no password of
  // its own.
  void SetUp() override {
    enter_private_namespaces();
    top_.make_dir("etc/kavo");
    top_.make_dir("var/run");
    top_.make_dir("www/cgi-bin");
    write_file(top_.file("www/cgi-bin/dhintake"),
               read_file(source_dir() + "/tests/dhpost/dhintake.py"));
    password_tree_ = std::make_unique<PasswordTree>();
    ASSERT_TRUE(password_tree_->ok());
    ASSERT_TRUE(password_tree_->write_password(kPassword));
    write_tree();
    start_web();
  }
  // The servers work in top_'s directory, so they are stopped here, before the fixture's members
  // are destroyed.
  void TearDown() override {
    web_.stop();
    directory_.reset();
    password_tree_.reset();
  }

  // Opens a new handle at each call, so registered() looks at the tree after dhpost has changed it
  // and not through a handle from before the run.
  kavo::Ptr<KTree, KTREE_free> tree() {
    return kavo::Ptr<KTree, KTREE_free>(
        KTREE_new(top_.file("etc/kavo").c_str()));
  }

  void write_tree() {
    auto t = tree();
    ASSERT_TRUE(t);
    key_ = test_key("dhpost-org");
    for (const Org &o : kCerts) {
      const std::string branch =
          std::string(o.role == 'P' ? "proxy/producers/producers/"
                                    : "proxy/consumers/consumers/") +
          o.name;
      ASSERT_TRUE(KTREE_createBranch(t.get(), branch.c_str()));
      const std::string field = branch + (o.next ? "/new_key" : "/current_key");
      ASSERT_TRUE(
          KTREE_writeKey(t.get(), field.c_str(), key_.get(), kPassword));
      CertSpec spec;
      spec.subject = {common_name(o.label)};
      spec.key = key_.get();
      // All certificates share key_; subject and serial, from 100 upward, tell them apart and so
      // give each its own digest.
      spec.serial = serial_++;
      CertPtr cert = make_cert(spec);
      // current_key's certificate in the current directory, new_key's in
      // the new one: both directories are read for both generations.
      ASSERT_TRUE(writeOrgCert(t.get(), o.name, o.role == 'C', o.next, o.next,
                               cert.get()));
      // The SHA-1 digest in hex names the certificate's record below proxy/registered_certs, so
      // set_registered and registered can turn labels into records and back.
      char *digest = CERT_hex_digest(cert.get(), EVP_sha1());
      digests_[o.label] = digest;
      OPENSSL_free(digest);
      write_file(top_.file(std::string(o.label) + ".pem"), pem_of(cert.get()));
    }
    STACK_OF(KTREE_IP) *servers = sk_KTREE_IP_new_null();
    for (const char *ip : {"127.0.0.1", "127.0.0.2"}) {
      auto *item = static_cast<KTREE_IP *>(OPENSSL_malloc(sizeof(KTREE_IP)));
      item->address = inet_addr(ip);
      sk_KTREE_IP_push(servers, item);
    }
    ASSERT_TRUE(KTREE_createBranch(t.get(), "proxy/dns"));
    ASSERT_TRUE(KTREE_writeIPList(t.get(), "proxy/dns/server", servers));
    KTREE_freeIPList(servers);
    private_ = kavo::SecretStr(PAIRSEAL2_generate_key());
    ASSERT_TRUE(KTREE_createBranch(t.get(), "common"));
    ASSERT_TRUE(KTREE_writeEncString(t.get(), kKeyField, private_.get()));
    kavo::Ptr<PAIRSEAL2, PAIRSEAL2_free> ctx(PAIRSEAL2_new());
    ASSERT_EQ(PAIRSEAL2_set_me(ctx.get(), private_.get()), 0);
    kavo::OpenSSLPtr<char> pub(PAIRSEAL2_my_public(ctx.get()));
    public_ = pub.get();
  }

  // lighttpd on port 80 of two addresses (a key goes to each central
  // server), running the intake stand-in.
  void start_web() {
    kavo::test::LighttpdSite site;
    site.root = top_.file("www");
    site.port = 80;
    site.cgi = {{"/dhintake", "/usr/bin/python3"}};
    site.listeners = {{"127.0.0.2", 80, "", ""}};
    ASSERT_TRUE(web_.start(top_.path(), site)) << web_.failure();
  }

  // The directory: our key listed for orgs, or no key at all.
  void directory(bool listed, const std::vector<std::string> &orgs) {
    // The old server must be gone before the new one starts; assignment alone would build the new
    // one first, while the old one still ran.
    directory_.reset();
    std::string list;
    for (const auto &o : orgs)
      list += (list.empty() ? "\"" : ", \"") + o + "\"";
    // With orgs P1 and C1 the list reads "orgs": ["P1", "C1"]. The text takes public_ as it is
    // now, so a key that dhpost makes later is not listed.
    const std::string description =
        listed ? "{\"dhkeys\": [{\"key\": \"" + public_ + "\", \"orgs\": [" +
                     list + "]}]}"
               : "{\"contacts\": [\"root@localhost\"]}";
    directory_ = std::make_unique<DirectoryServer>(top_.path(), description);
  }

  void set_registered(const std::set<std::string> &labels) {
    auto t = tree();
    // The branch may not exist yet; the error that a failed deletion can leave is cleared so that
    // it is not taken for a later one.
    KTREE_deleteBranch(t.get(), "proxy/registered_certs");
    ERR_clear_error();
    ASSERT_TRUE(KTREE_createBranch(t.get(), "proxy/registered_certs"));
    // Labels must come from kCerts: digests_[l] would add an empty digest for an unknown one.
    for (const auto &l : labels)
      ASSERT_TRUE(KTREE_writeInt(
          t.get(), ("proxy/registered_certs/" + digests_[l]).c_str(), 1));
  }

  std::set<std::string> registered() {
    auto t = tree();
    std::set<std::string> out;
    for (const auto &[label, digest] : digests_)
      if (KTREE_fieldExists(t.get(),
                            ("proxy/registered_certs/" + digest).c_str()))
        out.insert(label);
    return out;
  }

  int run_dhpost() {
    const std::string cmd =
        std::string(DHPOST_PATH) + " 2>" + top_.file("dhpost.err");
    const int status = system(cmd.c_str());
    // -1 stands for a run that did not exit normally, such as one ended by a signal; no exit
    // status can equal it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string posted(const std::string &addr, int n) {
    return top_.file("www/cgi-bin/posted." + addr + "." + std::to_string(n));
  }

  // The entries of a posted message as "P1cur" labels, each checked.
  std::vector<std::string> entries(const std::string &file) {
    std::vector<std::string> cmd = {
        "/usr/bin/python3", source_dir() + "/tests/dhpost/keymsg_check.py",
        file};
    for (const Org &o : kCerts)
      cmd.push_back(std::string(o.label) + "=" +
                    top_.file(std::string(o.label) + ".pem"));
    std::vector<std::string> out;
    std::istringstream lines(kavo::test::run_capture(cmd).out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string role, org, label, verdict, siglen;
      f >> role >> org >> label >> verdict >> siglen;
      // The line for the key has the key's length as its second word, which the read puts into
      // org; it is no entry.
      if (role == "key") {
        EXPECT_EQ(org, std::to_string(public_.size()));
        continue;
      }
      EXPECT_EQ(verdict, "ok") << line;
      EXPECT_EQ(siglen, "256") << line;
      EXPECT_EQ(label.substr(0, org.size()), org) << line;
      EXPECT_EQ(role[0], label[0] == 'P' ? 'P' : 'C') << line;
      out.push_back(label);
    }
    return out;
  }

  void clear_posted() {
    ASSERT_EQ(system(("rm -f " + top_.file("www/cgi-bin/posted.*")).c_str()),
              0);
  }

  bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  TempTopDir top_;
  KeyPtr key_;
  long serial_ = 100;
  std::map<std::string, std::string> digests_;
  kavo::SecretStr private_;
  // The public half of the key in the tree. entries() compares its length with the posted one, and
  // lengths can differ between keys, so a test that makes dhpost create a key updates this before
  // calling entries().
  std::string public_;
  kavo::test::Lighttpd web_;
  std::unique_ptr<PasswordTree> password_tree_;
  std::unique_ptr<DirectoryServer> directory_;
};

TEST_F(DhpostTest, DirectoryAndRegisteredDecideTheEntries) {
  using Labels = std::vector<std::string>;
  // An entry is left out only when its organisation is listed for our key and its certificate is
  // registered. In the case with C1 listed and C1cur registered, C1cur drops out, P1cur goes
  // because P1 is not listed, and C1new because it has no record.
  struct Case {
    const char *name;
    bool listed;
    std::vector<std::string> orgs;
    std::set<std::string> registered;
    Labels sent;  // empty: nothing posted
  } cases[] = {
      {"not in the directory", false, {}, {}, {"P1cur", "C1cur", "C1new"}},
      {"not in the directory, registered",
       false,
       {},
       {"P1cur", "C1cur", "C1new"},
       {"P1cur", "C1cur", "C1new"}},
      {"listed for C1, all registered",
       true,
       {"C1"},
       {"P1cur", "C1cur", "C1new"},
       {"P1cur"}},
      {"listed for C1, one registered",
       true,
       {"C1"},
       {"C1cur"},
       {"P1cur", "C1new"}},
      {"listed for both, all registered",
       true,
       {"P1", "C1"},
       {"P1cur", "C1cur", "C1new"},
       {}},
  };
  for (const auto &c : cases) {
    directory(c.listed, c.orgs);
    set_registered(c.registered);
    clear_posted();
    EXPECT_EQ(run_dhpost(), 0) << c.name << read_file(top_.file("dhpost.err"));
    if (c.sent.empty()) {
      EXPECT_FALSE(exists(posted("127.0.0.1", 0))) << c.name;
      continue;
    }
    ASSERT_TRUE(exists(posted("127.0.0.1", 0))) << c.name;
    EXPECT_EQ(entries(posted("127.0.0.1", 0)), c.sent) << c.name;
    EXPECT_EQ(registered(), (std::set<std::string>{"P1cur", "C1cur", "C1new"}))
        << c.name;
  }
  EXPECT_FALSE(exists(posted("127.0.0.2", 0)));
}

TEST_F(DhpostTest, CentralServersInTurn) {
  directory(false, {});
  // The first success ends the round: 501 then 200 asks both and exits with 0, 500 then 501 asks
  // both and exits with 1, and 200 leaves the second server unasked.
  struct Case {
    const char *first, *second;
    int exit;
    bool second_asked;
  } cases[] = {{"501", "200", 0, true},
               {"500", "501", 1, true},
               {"200", "500", 0, false}};
  for (const auto &c : cases) {
    set_registered({});
    clear_posted();
    write_file(top_.file("www/cgi-bin/status.127.0.0.1"), c.first);
    write_file(top_.file("www/cgi-bin/status.127.0.0.2"), c.second);
    EXPECT_EQ(run_dhpost(), c.exit) << c.first << c.second;
    // The first server's message is on disk even when it answers 501 or 500, so the file shows
    // that it was asked, not that it accepted.
    EXPECT_TRUE(exists(posted("127.0.0.1", 0)));
    EXPECT_EQ(exists(posted("127.0.0.2", 0)), c.second_asked);
    // A failed post records nothing, so the next run sends it all again.
    EXPECT_EQ(registered().size(), c.exit == 0 ? 3u : 0u)
        << c.first << c.second;
  }
}

TEST_F(DhpostTest, UndecryptableKeyFieldIsLeftAlone) {
  directory(false, {});
  auto t = tree();
  // Same key, but under a password that dhpost does not have. A missing field makes dhpost create
  // a key; one it cannot decrypt must not be replaced, as the key in it would be lost.
  ASSERT_TRUE(KTREE_writeEncStringWithPwd(t.get(), kKeyField, private_.get(),
                                          "another-password"));
  const std::string before =
      read_file(top_.file("etc/kavo/common/monitor_privkey"));
  EXPECT_EQ(run_dhpost(), 1);
  EXPECT_EQ(read_file(top_.file("etc/kavo/common/monitor_privkey")), before);
  EXPECT_FALSE(exists(posted("127.0.0.1", 0)));
  // Without a master password the same.
  remove_password_slot(top_.path());
  EXPECT_EQ(run_dhpost(), 1);
  EXPECT_EQ(read_file(top_.file("etc/kavo/common/monitor_privkey")), before);
}

// A missing key is made, stored and published; pushrelay gets SIGHUP only
// when the pid file names a process called pushrelay.
TEST_F(DhpostTest, NewKeyAndPushrelay) {
  directory(false, {});
  // The interpreter is copied under the name pushrelay so that the process running the script
  // carries that name.
  const std::string interp = top_.file("pushrelay");
  ASSERT_EQ(system(("cp /usr/bin/python3 " + interp).c_str()), 0);
  struct Case {
    bool real;  // the pid file names the stand-in, not another process
  } cases[] = {{true}, {false}};
  int n = 0;
  for (const auto &c : cases) {
    auto t = tree();
    ASSERT_TRUE(KTREE_deleteField(t.get(), kKeyField));
    // One file per case: the first case's file would otherwise make the second look signalled.
    const std::string hup = top_.file("hup" + std::to_string(n));
    const std::string pidfile = top_.file("var/run/pushrelay.pid");
    const std::string script = source_dir() + "/tests/dhpost/pushrelay.py";
    const char *relay_argv[] = {interp.c_str(), script.c_str(), pidfile.c_str(),
                                hup.c_str(), nullptr};
    LifelineChild relay = start_with_lifeline(relay_argv, 10000);
    pid_t other = -1;
    if (!c.real) {
      const char *sleep_argv[] = {"/bin/sleep", "30", nullptr};
      other = UTIL_spawn(sleep_argv, nullptr, nullptr);
      write_file(pidfile, std::to_string(other) + "\n");
    }
    set_registered({});
    clear_posted();
    EXPECT_EQ(run_dhpost(), 0) << read_file(top_.file("dhpost.err"));
    kavo::SecretStr stored(KTREE_readEncString(t.get(), kKeyField));
    ASSERT_TRUE(stored);
    EXPECT_STRNE(stored.get(), private_.get());
    kavo::Ptr<PAIRSEAL2, PAIRSEAL2_free> ctx(PAIRSEAL2_new());
    ASSERT_EQ(PAIRSEAL2_set_me(ctx.get(), stored.get()), 0);
    kavo::OpenSSLPtr<char> pub(PAIRSEAL2_my_public(ctx.get()));
    public_ = pub.get();
    EXPECT_EQ(entries(posted("127.0.0.1", 0)).size(), 3u);
    // The signal is handled when the stand-in next runs; give it time on a
    // busy machine before deciding it never came.
    for (int i = 0; i < 50 && !exists(hup); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(exists(hup), c.real);
    // other is -1 in the first case, and kill with -1 would signal every process that the test may
    // signal.
    if (other > 0) {
      EXPECT_EQ(kill(other, 0), 0);  // not signalled
      kill(other, SIGKILL);
      int status = 0;
      UTIL_waitChild(other, 5, &status);
    }
    relay.stop();
    ++n;
  }
}

// Another process holds the tree's read lock: dhpost reads its key and
// posts, but stores a new key or records what it sent only once the lock is
// free.
TEST_F(DhpostTest, WritesWaitForTheTreeLock) {
  directory(false, {});
  struct Case {
    const char *name;
    bool new_key;
  } cases[] = {{"registered records", false}, {"new key", true}};
  for (const auto &c : cases) {
    set_registered({});
    clear_posted();
    auto t = tree();
    if (c.new_key) {
      ASSERT_TRUE(KTREE_deleteField(t.get(), kKeyField));
    }
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child opens the tree itself and leaves with _exit, so neither googletest nor the
    // fixture's destructors run in it.
    if (holder == 0) {
      KTree *h = KTREE_new(top_.file("etc/kavo").c_str());
      char byte;
      if (!h || !KTREE_readLock(h)) _exit(2);
      // The child's own copy of the write end would keep read from ever seeing the end of the
      // pipe.
      close(release[1]);
      // read blocks until the parent closes its write end and then returns 0; only then is the
      // lock given up. Exit status 2 means no lock, 3 a failed wait or release.
      _exit(read(release[0], &byte, 1) == 0 && KTREE_unlock(h) ? 0 : 3);
    }
    close(release[0]);
    const char *argv[] = {DHPOST_PATH, nullptr};
    const pid_t dhpost = UTIL_spawn(argv, nullptr, nullptr);
    ASSERT_GT(dhpost, 0);
    // Bounded: until dhpost is seen waiting on the lock's semaphore.
    const key_t lock_key =
        ftok(top_.file("etc/kavo").c_str(), KTREE_LOCK_PROJECT);
    int waiting = 0;
    for (int i = 0; i < 10000 && waiting <= 0; ++i) {
      // semget with no size and no flags only looks up the set, and fails until some process has
      // created it.
      const int semid = semget(lock_key, 0, 0);
      // GETNCNT counts the processes waiting for the semaphore to rise, which shows dhpost blocked
      // without guessing at a delay. The loop gives up after 10000 rounds of 1 ms, about 10 s.
      waiting = semid < 0 ? 0 : semctl(semid, 0, GETNCNT);
      if (waiting <= 0) usleep(1000);
    }
    EXPECT_GT(waiting, 0) << c.name;
    // Shows where dhpost stopped: with a key at hand it has posted and waits to record; without
    // one it waits to store the new key before it posts, so no server gets a key that is not
    // stored.
    EXPECT_EQ(exists(posted("127.0.0.1", 0)), !c.new_key) << c.name;
    EXPECT_EQ(KTREE_fieldExists(t.get(), kKeyField), !c.new_key) << c.name;
    EXPECT_TRUE(registered().empty()) << c.name;
    // Ends the holder's read, so it unlocks and dhpost can go on.
    close(release[1]);
    int status = -1;
    ASSERT_TRUE(UTIL_waitChild(holder, 10, &status));
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(UTIL_waitChild(dhpost, 60, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    EXPECT_EQ(registered().size(), 3u) << c.name;
    if (c.new_key) {
      kavo::SecretStr stored(KTREE_readEncString(t.get(), kKeyField));
      ASSERT_TRUE(stored);
      kavo::Ptr<PAIRSEAL2, PAIRSEAL2_free> ctx(PAIRSEAL2_new());
      ASSERT_EQ(PAIRSEAL2_set_me(ctx.get(), stored.get()), 0);
      kavo::OpenSSLPtr<char> pub(PAIRSEAL2_my_public(ctx.get()));
      public_ = pub.get();
    }
  }
}

// A record that cannot be written fails the run, after a post that a
// central server took: the next run sends the entries again.
TEST_F(DhpostTest, UnwritableRecordFails) {
  directory(false, {});
  set_registered({});
  // A directory in the place of the record's file makes writing that record fail while the post
  // itself goes through.
  ASSERT_EQ(
      mkdir(top_.file("etc/kavo/proxy/registered_certs/" + digests_["C1cur"])
                .c_str(),
            0700),
      0);
  EXPECT_EQ(run_dhpost(), 1);
  EXPECT_TRUE(exists(posted("127.0.0.1", 0)));
}

}  // namespace
