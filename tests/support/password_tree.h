// A fixture for the tests of modules that read keys from the configuration
// tree: every test gets a fresh top directory, its tree open and the master
// password in the slot, all taken away afterwards.
#ifndef KAVO_TESTS_SUPPORT_PASSWORD_TREE_H
#define KAVO_TESTS_SUPPORT_PASSWORD_TREE_H

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <string>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/proxylib_err.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace kavo::test {

class PasswordTreeTest : public ::testing::Test {
 protected:
  explicit PasswordTreeTest(const char *password) : password_(password) {}

  // The fresh tree and the password; a derived SetUp starts with it
  // (under ASSERT_NO_FATAL_FAILURE).
  void open_tree() {
    top_ = std::make_unique<TempTopDir>();
    KTREE_root_initialized = 0;
    ERR_load_PROXYLIB_strings();
    ERR_load_UTIL_strings();
    ERR_load_KTREE_strings();
    root_ = KTREE_rootDir();
    tree_.reset(KTREE_new(root_.c_str()));
    ASSERT_TRUE(tree_);
    ASSERT_TRUE(UTIL_globalStringWrite(password_, 0600));
  }
  void TearDown() override {
    tree_.reset();
    remove_password_slot(top_->path());
    remove_tree_lock(root_);
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }

  std::unique_ptr<TempTopDir> top_;
  std::string root_;
  kavo::Ptr<KTree, KTREE_free> tree_;

 private:
  const char *password_;
};

}  // namespace kavo::test

#endif
