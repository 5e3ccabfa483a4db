// Removal of the SysV objects that a test's configuration tree and
// master-password slot leave behind: they are keyed by ftok of the test's
// own directories, so every test removes what it made.
#ifndef KAVO_TESTS_SUPPORT_SYSV_CLEANUP_H
#define KAVO_TESTS_SUPPORT_SYSV_CLEANUP_H

#include <string>

namespace kavo::test {

// A semaphore set keyed by ftok of path and project.
void remove_semaphore(const std::string &path, int project);

// The configuration tree's lock semaphore keyed on the tree's root.
void remove_tree_lock(const std::string &root);

// The master-password slot keyed on the top directory: its semaphore set,
// control segment and data segment.
void remove_password_slot(const std::string &top);

}  // namespace kavo::test

#endif
