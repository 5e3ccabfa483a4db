// A top directory for the master-password tools: a configuration tree that
// user ui may write, the challenge file's branch, and the removal of the
// SysV objects (tree lock, password slot) that a run created.
#ifndef KAVO_TESTS_PWTOOLS_PWTOOLS_FIXTURE_H
#define KAVO_TESTS_PWTOOLS_PWTOOLS_FIXTURE_H

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/util_err.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace kavo::test {

class PwToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    passwd *pw = getpwnam(GLOBALSTRING_OWNER);
    if (getuid() != 0 || !pw) GTEST_SKIP() << "needs root and the user ui";
    ui_uid_ = pw->pw_uid;
    ui_gid_ = pw->pw_gid;
    KTREE_root_initialized = 0;
    ERR_load_UTIL_strings();
    ERR_load_KTREE_strings();
    chmod(top_.path().c_str(), 0755);
    root_ = top_.make_dir("etc/kavo");
    top_.make_dir("etc/kavo/proxy");
    tree_ = KTREE_new(root_.c_str());
    ASSERT_NE(tree_, nullptr);
  }
  void TearDown() override {
    KTREE_free(tree_);
    if (root_.empty()) return;
    remove_tree_lock(root_);
    remove_slot();
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }
  void remove_slot() { remove_password_slot(top_.path()); }
  // The owner of the slot's control segment, or -1 without a slot.
  long slot_owner() {
    int ctl = shmget(ftok(top_.path().c_str(), GLOBALSTRING_MEM_PROJECT), 0, 0);
    shmid_ds ds;
    if (ctl < 0 || shmctl(ctl, IPC_STAT, &ds) != 0) return -1;
    return ds.shm_perm.uid;
  }
  std::string slot() {
    char *s = UTIL_globalStringRead();
    std::string out = s ? s : "";
    UTIL_globalStringFree(s);
    ERR_clear_error();
    return out;
  }
  // What the tools write after they became ui must be writable by ui.
  void give_tree_to_ui() {
    namespace fs = std::filesystem;
    chown(root_.c_str(), ui_uid_, ui_gid_);
    for (const auto &e : fs::recursive_directory_iterator(root_))
      if (e.path().filename() != "master_pwd_challenge")
        chown(e.path().c_str(), ui_uid_, ui_gid_);
  }
  std::string challenge_path() { return root_ + "/proxy/master_pwd_challenge"; }

  TempTopDir top_;
  std::string root_;
  KTree *tree_ = nullptr;
  uid_t ui_uid_ = 0;
  gid_t ui_gid_ = 0;
};

}  // namespace kavo::test

#endif
