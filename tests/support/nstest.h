// GoogleTest glue for nsrun.h.
#ifndef KAVO_TESTS_SUPPORT_NSTEST_H
#define KAVO_TESTS_SUPPORT_NSTEST_H

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/nsrun.h"

namespace kavo::test {

// Runs body (with its gtest assertions) in a child inside fresh namespaces.
// The child prints its failures as they happen; any of them, or a failed
// set-up, fails the calling test.
inline void expect_in_namespaces(const NamespaceOptions &options,
                                 const std::function<void()> &body) {
  int status = run_in_namespaces(options, [&body] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the part of the test run in private namespaces "
                          "failed (see above)";
}

inline void expect_in_namespaces(const std::function<void()> &body) {
  expect_in_namespaces(NamespaceOptions{}, body);
}

}  // namespace kavo::test

#endif
