// The configuration tree with the master password in its slot, for the
// tests of modules that read keys from it: an object, and a test fixture
// that gives every test a fresh top directory with one.
#ifndef KAVO_TESTS_SUPPORT_PASSWORD_TREE_H
#define KAVO_TESTS_SUPPORT_PASSWORD_TREE_H

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <stdlib.h>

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

// The configuration tree of the current top directory (KAVOTOP), open, with
// the error texts of its readers loaded; the tree's SysV lock and, once
// written, the master-password slot go with the object.
class PasswordTree {
 public:
  PasswordTree() {
    KTREE_root_initialized = 0;
    ERR_load_PROXYLIB_strings();
    ERR_load_UTIL_strings();
    ERR_load_KTREE_strings();
    root_ = KTREE_rootDir();
    tree_.reset(KTREE_new(root_.c_str()));
  }
  ~PasswordTree() {
    tree_.reset();
    if (!slot_top_.empty()) remove_password_slot(slot_top_);
    remove_tree_lock(root_);
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }
  PasswordTree(const PasswordTree &) = delete;
  PasswordTree &operator=(const PasswordTree &) = delete;

  // Whether the tree opened.
  bool ok() const { return tree_ != nullptr; }
  // Puts password in the top directory's master-password slot.
  bool write_password(const char *password) {
    const char *top = getenv("KAVOTOP");
    slot_top_ = top ? top : "";
    return UTIL_globalStringWrite(password, 0600) == 1;
  }
  const std::string &root() const { return root_; }
  KTree *tree() const { return tree_.get(); }

 private:
  std::string root_;
  kavo::Ptr<KTree, KTREE_free> tree_;
  std::string slot_top_;
};

// The same as a test fixture: every test gets a fresh top directory, its
// tree open and the master password in the slot.
class PasswordTreeTest : public ::testing::Test {
 protected:
  explicit PasswordTreeTest(const char *password) : password_(password) {}

  // The fresh tree and the password; a derived SetUp starts with it
  // (under ASSERT_NO_FATAL_FAILURE).
  void open_tree() {
    top_ = std::make_unique<TempTopDir>();
    tree_ = std::make_unique<PasswordTree>();
    ASSERT_TRUE(tree_->ok());
    ASSERT_TRUE(tree_->write_password(password_));
  }
  void TearDown() override { tree_.reset(); }

  KTree *tree() const { return tree_->tree(); }
  const std::string &root() const { return tree_->root(); }

  std::unique_ptr<TempTopDir> top_;

 private:
  std::unique_ptr<PasswordTree> tree_;
  const char *password_;
};

}  // namespace kavo::test

#endif
