/*
 * Checks the namespace helpers from both sides of the fork. What holds inside is asserted in the
 * child, whose failures reach the calling test as a non-zero exit status; what must not leak out
 * is asserted by the parent once the child has ended. The first test reads the raw status instead,
 * to tell the ways of ending apart.
 */
#include "tests/support/nsrun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/nstest.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::expect_in_namespaces;
using kavo::test::run_in_namespaces;

TEST(Nsrun, ReportsTheBodysEnd) {
  EXPECT_EQ(run_in_namespaces({}, [] { return 3; }), 3);
  // SIGKILL cannot be caught, so the 0 is not reached; the signal is 9 and the expected status
  // 137.
  EXPECT_EQ(run_in_namespaces({},
                              [] {
                                raise(SIGKILL);
                                return 0;
                              }),
            128 + SIGKILL);
  // The missing source must stop the set-up; had the body run, the status would be 0.
  EXPECT_EQ(run_in_namespaces({{{"/nonexistent/source", "/tmp/x"}}},
                              [] { return 0; }),
            kavo::test::kNamespaceSetupFailed);
}

TEST(Nsrun, MissingTargetsExistOnlyInside) {
  kavo::test::TempDir dir;
  kavo::test::write_file(dir.file("probe"), "inside\n");
  const std::string target = "/usr/lib/kavo-nsrun-probe/deeper/probe";
  const std::string device_target = "/dev/kavo-nsrun-probe";
  expect_in_namespaces({{{dir.file("probe"), target}}}, [&] {
    EXPECT_EQ(kavo::test::read_file(target), "inside\n");
    // A failed ASSERT leaves only the lambda, but the failure is recorded and still fails the
    // child.
    ASSERT_TRUE(kavo::test::bind_over(dir.file("probe"), device_target));
    EXPECT_EQ(kavo::test::read_file(device_target), "inside\n");
    // Mounts below the covered directory are still there.
    struct stat dev, pts;
    ASSERT_EQ(stat("/dev", &dev), 0);
    ASSERT_EQ(stat("/dev/pts", &pts), 0);
    EXPECT_NE(dev.st_dev, pts.st_dev);
    // A second bind replaces the first.
    kavo::test::write_file(dir.file("other"), "other\n");
    ASSERT_TRUE(kavo::test::bind_over(dir.file("other"), target));
    EXPECT_EQ(kavo::test::read_file(target), "other\n");
  });
  struct stat st;
  EXPECT_NE(stat("/usr/lib/kavo-nsrun-probe", &st), 0);
  EXPECT_NE(stat(device_target.c_str(), &st), 0);
}

TEST(Nsrun, LoopbackIsUp) {
  expect_in_namespaces([] {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(5555);  // free in a fresh namespace
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
              0);
    ASSERT_EQ(listen(server, 1), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listen backlog, so one thread suffices without
    // accept.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
              0);
    close(client);
    close(server);
  });
}

}  // namespace
