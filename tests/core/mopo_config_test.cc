// The listener socket table and the locally configured monitoring stations.
#include "core/mopo_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/monitormessage.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "tests/support/nstest.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

// The table is filled once per process, so every check of it runs in a
// child process of its own, whose table is still empty.
TEST(MonitorSocketTable, PathsUnderTheTopDirectoryFilledOnce) {
  kavo::test::expect_in_namespaces([] {
    // The temporary top directory has to exist before the first peek, because that first peek
    // fixes the paths for the rest of the process.
    kavo::test::TempTopDir top;
    using Peek = const char *(*)();
    struct Case {
      Peek peek;
      const char *relative;
    } cases[] = {
        {MOPO_peekMonitorSocket, "var/run/monitor_socket"},
        {MOPO_peekPushrelaySocket, "var/run/sender_socket"},
        {MOPO_peekLocalQuerySocket, "var/run/local_query_socket"},
        {MOPO_peekAlerterSocket, "var/run/alerter_socket"},
        {MOPO_peekZabbixSenderSocket, "var/run/zabbix_sender_socket"},
        {MOPO_peekNagiosSenderSocket, "var/run/nagios_sender_socket"},
        {MOPO_peekZabbixConfiguratorSocket,
         "var/run/zabbix_configurator_socket"},
        {MOPO_peekTallydockSocket, "var/run/tallydock_socket"},
    };
    // Threads that ask at once all see the one table.
    std::vector<const char *> seen(16);
    // These threads are the first callers, so they race to fill the table and not merely to read
    // it. Each writes only its own element of seen, which has its full size before any thread
    // starts, so the vector needs no lock; the joins come before the results are read.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back(
          [&seen, i] { seen[i] = MOPO_peekTallydockSocket(); });
    for (std::thread &t : threads) t.join();
    // This compares addresses, not text: a second table holding equal paths would still fail here.
    for (const char *p : seen) EXPECT_EQ(p, seen[0]);

    std::vector<const char *> first;
    for (const Case &c : cases) {
      const char *path = c.peek();
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(std::string(path), top.path() + "/" + c.relative);
      first.push_back(path);
    }
    // A later change of the top directory does not move the sockets.
    {
      kavo::test::TempTopDir other;
      // The pointers from before are compared again, so filling the table anew would be noticed
      // even if the text came out the same.
      UTIL_resetKavoTop();
      for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(cases[i].peek(), first[i]);
    }
  });
}

std::string random_key() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  char *text = UTIL_base64Encode(bytes, sizeof bytes);
  std::string s = text;
  OPENSSL_free(text);
  return s;
}

// Either key name function fits here; its result belongs to the caller and is freed after the
// copy. A null result becomes an empty string, since building a std::string from null is
// undefined.
std::string key_name(char *(*name)(const char *), const std::string &key) {
  char *n = name(key.c_str());
  std::string s = n ? n : "";
  OPENSSL_free(n);
  return s;
}

// Gives each test a tree of its own with an empty "proxy" branch. As a member, top_ exists before
// SetUp asks for the root directory and outlives TearDown, which still works with that root.
class LocalStations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before KTREE_rootDir is called, and again in TearDown, so that no test inherits the
    // flag from one whose temporary directory is gone.
    KTREE_root_initialized = 0;
    ERR_load_MOPO_strings();
    ERR_load_KTREE_strings();
    root_ = KTREE_rootDir();
    tree_ = KTREE_new(root_.c_str());
    ASSERT_NE(tree_, nullptr);
    ASSERT_TRUE(KTREE_createBranch(tree_, "proxy"));
    // Errors left by the setup would otherwise be taken for errors of the call under test, which
    // NoneConfiguredIsAnEmptyList expects to queue nothing.
    ERR_clear_error();
  }
  void TearDown() override {
    KTREE_free(tree_);
    kavo::test::remove_tree_lock(root_);
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }

  // Station n with the given address; key empty leaves the key out.
  void add_station(int n, const char *address, const std::string &key) {
    std::string branch = "proxy/monitors/" + std::to_string(n);
    ASSERT_TRUE(KTREE_createBranch(tree_, branch.c_str()));
    // The duplicate moves down to the station's branch while tree_ stays put, so the relative path
    // of the next station still starts from the same place.
    KTree *t = KTREE_dup(tree_);
    ASSERT_TRUE(KTREE_forward(t, branch.c_str()));
    // inet_addr yields network byte order, and the tests compare the address read back with
    // inet_addr again, without converting.
    ASSERT_TRUE(KTREE_writeIPNumber(t, "address", inet_addr(address)));
    if (!key.empty()) {
      ASSERT_TRUE(KTREE_writeString(t, "key", key.c_str()));
    }
    KTREE_free(t);
  }

  kavo::test::TempTopDir top_;
  std::string root_;
  KTree *tree_ = nullptr;
};

TEST_F(LocalStations, NoneConfiguredIsAnEmptyList) {
  kavo::MonInfoListPtr list(MOPO_getLocalStations(tree_));
  // Empty and failed are different answers: no stations gives a list of length 0, while null
  // stands for a station that could not be read.
  ASSERT_TRUE(list);
  EXPECT_EQ(sk_MONINFO_num(list.get()), 0);
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(LocalStations, NumberedStationsUpToTheFirstGap) {
  std::string keys[] = {random_key(), random_key(), random_key()};
  add_station(0, "127.0.0.21", keys[0]);
  add_station(1, "10.1.2.3", keys[1]);
  // Station 3 is complete, so only the missing number 2 can keep it out: 0 and 1 are listed, 2 is
  // not there, and the count stays 2.
  add_station(3, "10.9.9.9", keys[2]);
  std::string before = KTREE_peekCurrentPath(tree_);

  kavo::MonInfoListPtr list(MOPO_getLocalStations(tree_));
  ASSERT_TRUE(list);
  ASSERT_EQ(sk_MONINFO_num(list.get()), 2);
  const char *addresses[] = {"127.0.0.21", "10.1.2.3"};
  for (int i = 0; i < 2; ++i) {
    const MONINFO *s = sk_MONINFO_value(list.get(), i);
    EXPECT_EQ(s->address, inet_addr(addresses[i]));
    EXPECT_EQ(std::string(s->key), keys[i]);
    EXPECT_EQ(std::string(s->name), key_name(PAIRSEAL2_keyname_md5, keys[i]));
    EXPECT_EQ(std::string(s->keyName), key_name(PAIRSEAL2_keyname, keys[i]));
    // The lengths also rule out two empty strings matching above. An MD5 of 16 bytes gives 32 hex
    // digits, and the longer name has 128, for 64 bytes.
    EXPECT_EQ(strlen(s->name), 32u);
    EXPECT_EQ(strlen(s->keyName), 128u);
  }
  EXPECT_EQ(std::string(KTREE_peekCurrentPath(tree_)), before);
}

TEST_F(LocalStations, OneUnreadableStationSpoilsTheList) {
  add_station(0, "127.0.0.21", random_key());
  add_station(1, "127.0.0.22", "");  // no key
  // Station 0 is complete, yet no shortened list comes back: a gap in the numbers ends the list
  // quietly, but a station that is present without its key fails the whole call.
  EXPECT_EQ(MOPO_getLocalStations(tree_), nullptr);
  EXPECT_NE(ERR_peek_error(), 0ul);
  ERR_clear_error();

  // A key that decodes to nothing has no key names.
  add_station(2, "127.0.0.23", "");
  KTree *t = KTREE_dup(tree_);
  ASSERT_TRUE(KTREE_forward(t, "proxy/monitors/1"));
  ASSERT_TRUE(KTREE_writeString(t, "key", ""));
  KTREE_free(t);
  EXPECT_EQ(MOPO_getLocalStations(tree_), nullptr);
}

}  // namespace
