// permpush against servgate itself: a master's own installation pushes
// producer p1's lists to servgate serving p1 as a slave, next to a slave
// that cannot be reached; servgate as a master refuses them, and a
// pusher holding another organisation's certificate is refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/utilities.h"
#include "permpush/permpush.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/servgate/daemon_harness.h"
#include "tests/support/run_capture.h"

namespace kavo::test::servgate {
namespace {

// The ACL's line without a blank travels as it stands; the slave skips it
// and takes the rest.
const std::vector<std::string> kLists = {
    "c2 p1.echo\nbroken\n", "", "", "p1.echo\n", "c2\n", ""};
// Entries pair with kLists by index, so one counter drives both the writing in SetUp and the
// comparison on the slave. An empty list gets no field on the master, yet its copy on the slave
// must still read back as empty.
const char *const kFields[] = {"acl",        "gacl",          "sacl",
                               "query_list", "consumer_list", "group_list"};

std::string slave_name(const char *dotted) {
  struct in_addr in;
  inet_pton(AF_INET, dotted, &in);
  char name[16];
  PERMPUSH_slaveName(in.s_addr, name, sizeof name);
  return name;
}

// Two installations live side by side: the daemon's own tree is the receiving end, master_dir_ the
// pushing one. A test adds slave entries to the master, calls push(), then reads the outcome with
// slave() on the master's side and stored() on the daemon's.
class PermpushServgate : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>();
    // No export to the successor system in these runs.
    write_file(daemon_->top() + "/etc/vemo_promoted", "");
    master_ = master_dir_.path();
    ASSERT_EQ(system(("mkdir -p " + master_ + "/etc/kavo " + master_ +
                      "/var/run " + master_ + "/var/session_cache")
                         .c_str()),
              0);
    // The tree is opened on etc/kavo, so that directory has to be made first.
    master_tree_.reset(KTREE_new((master_ + "/etc/kavo").c_str()));
    ASSERT_TRUE(master_tree_);
    KTree *t = master_tree_.get();
    ASSERT_TRUE(
        KTREE_writeCert(t, "proxy/certs/current_ca", TestPki::get().ca()));
    ASSERT_TRUE(KTREE_createBranch(t, (kBranch + "/slaves").c_str()));
    ASSERT_TRUE(KTREE_writeKey(t, (kBranch + "/current_key").c_str(),
                               TestPki::get().org_key(), kPassword));
    for (int i = 0; i < 6; ++i) {
      if (kLists[i].empty()) continue;
      ASSERT_TRUE(KTREE_writeString(t, (kBranch + "/" + kFields[i]).c_str(),
                                    kLists[i].c_str()));
    }
    // The daemon's own certificate for p1 is what the slave accepts; the last test overwrites this
    // field with c2's.
    own_cert(daemon_->producer_cert("p1"));
    // The master's password slot, keyed on its own top directory.
    with_master_top(
        [] { ASSERT_TRUE(UTIL_globalStringWrite(kPassword, 0600)); });
  }

  void TearDown() override {
    remove_password_slot(master_);
    master_tree_.reset();
    daemon_.reset();
  }

  // KAVOTOP must be set on entry. Its value is copied before setenv replaces it, and the library's
  // idea of the top directory is reset after both changes, so that body works on the master and
  // later code on the daemon again.
  void with_master_top(const std::function<void()> &body) {
    std::string saved = getenv("KAVOTOP");
    setenv("KAVOTOP", master_.c_str(), 1);
    UTIL_resetKavoTop();
    body();
    setenv("KAVOTOP", saved.c_str(), 1);
    UTIL_resetKavoTop();
  }

  void own_cert(X509 *cert) {
    ASSERT_TRUE(writeOrgCert(master_tree_.get(), "p1", 0, 0, 0, cert));
  }

  void add_slave(const char *dotted) {
    ASSERT_TRUE(KTREE_createBranch(
        master_tree_.get(),
        (kBranch + "/slaves/" + slave_name(dotted)).c_str()));
  }

  // State is -1 and the checksum empty while the pusher has written none, which keeps "never
  // tried" apart from state 0.
  std::pair<long, std::string> slave(const char *dotted) {
    std::string b = kBranch + "/slaves/" + slave_name(dotted);
    long state = -1;
    KTree *t = master_tree_.get();
    if (KTREE_fieldExists(t, (b + "/state").c_str()))
      KTREE_readInt(t, (b + "/state").c_str(), &state);
    kavo::OpenSSLPtr<char> sum(
        KTREE_fieldExists(t, (b + "/checksum").c_str())
            ? KTREE_readString(t, (b + "/checksum").c_str())
            : nullptr);
    ERR_clear_error();
    return {state, sum ? sum.get() : ""};
  }

  // The pusher runs as a child with KAVOTOP pointing at the master, so this process keeps the
  // daemon's top. Its output is kept in the daemon's directory, and the exit status is the result.
  int push() {
    const char *zone = getenv("KAVO_DNS_ZONE");
    kavo::test::ProgramRun run = kavo::test::run_capture(
        {PERMPUSH_PATH, "p1"}, 60, kavo::test::Stderr::kWithOutput,
        {"KAVOTOP=" + master_,
         std::string("KAVO_DNS_ZONE=") + (zone ? zone : "")});
    kavo::test::append_file(daemon_->top() + "/permpush.stderr", run.out);
    return run.status;
  }

  std::string stored(const char *field) {
    return read_file(daemon_->tree().root() + "/" + kBranch + "/" + field);
  }

  const std::string kBranch = "proxy/producers/producers/p1";
  std::unique_ptr<Daemon> daemon_;
  TempDir master_dir_;
  std::string master_;
  kavo::Ptr<KTree, KTREE_free> master_tree_;
};

TEST_F(PermpushServgate, TheSlaveTakesTheListsTheUnreachableOneIsRecorded) {
  // This role makes servgate take lists for p1; the next test leaves it out and is refused. It is
  // set before the daemon starts.
  daemon_->tree().set("p1", "role", "1");
  ASSERT_TRUE(daemon_->start());
  add_slave("127.0.0.1");
  add_slave("10.99.0.1");  // no route to it
  // One slave that fails is enough for status 2, although the other took the lists.
  EXPECT_EQ(push(), 2) << daemon_->stderr_text();
  auto [state, checksum] = slave("127.0.0.1");
  EXPECT_EQ(state, 0) << daemon_->stderr_text();
  // Twenty SHA-1 bytes as hex pairs joined by colons: 20 * 2 + 19 = 59.
  EXPECT_EQ(checksum.size(), 59u);
  EXPECT_EQ(slave("10.99.0.1"), std::make_pair(2L, std::string()));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(stored(kFields[i]), kLists[i]) << kFields[i];
  // The new ACL is in force on the slave.
  Query q;
  q.consumer = "c2";
  EXPECT_NE(daemon_->ask(q, daemon_->other_cert("c2")).first_code(), 2);
}

TEST_F(PermpushServgate, AMasterRefusesTheListsAndTheOldChecksumStays) {
  ASSERT_TRUE(daemon_->start());
  add_slave("127.0.0.1");
  // A known old value shows that a refused push leaves the checksum alone instead of clearing it.
  ASSERT_TRUE(KTREE_writeString(
      master_tree_.get(),
      (kBranch + "/slaves/" + slave_name("127.0.0.1") + "/checksum").c_str(),
      "OLD"));
  std::string before = stored("acl");
  EXPECT_EQ(push(), 2);
  EXPECT_EQ(slave("127.0.0.1"), std::make_pair(2L, std::string("OLD")));
  EXPECT_EQ(stored("acl"), before);
}

TEST_F(PermpushServgate, AForeignCertificateIsRefusedBySlave) {
  daemon_->tree().set("p1", "role", "1");
  ASSERT_TRUE(daemon_->start());
  add_slave("127.0.0.1");
  own_cert(daemon_->other_cert("c2"));
  std::string before = stored("acl");
  EXPECT_EQ(push(), 2);
  EXPECT_EQ(slave("127.0.0.1").first, 2);
  EXPECT_EQ(stored("acl"), before);
  // The slave's own log has to name the reason, since state 2 also stands for an unreachable slave
  // or a wrong role.
  EXPECT_NE(daemon_->stderr_text().find("Foreign peer"), std::string::npos)
      << daemon_->stderr_text();
}

}  // namespace
}  // namespace kavo::test::servgate
