// Runs test code in private network and mount namespaces, so that a test
// can start real servers on their real ports and put its own files over the
// fixed paths of the system (/etc/resolv.conf, /usr/lib/sendmail, /dev/log,
// /dev/tty1, /usr/kavo) without changing anything on the host.
//
// Inside, loopback is up and every bind of the options is in place.  A
// target that does not exist on the host is made inside the namespace only:
// its nearest existing parent directory is covered by an overlay whose
// writable layer lives in memory, and submounts of that directory stay
// visible.  Everything ends with the process: the namespaces die with it
// (servers that the code starts must be stopped by the code, or they keep
// the network namespace alive).
//
// From shell or python tests use the program kavo_nsrun:
//   kavo_nsrun [--bind SOURCE TARGET]... [--] COMMAND [ARG]...
#ifndef KAVO_TESTS_SUPPORT_NSRUN_H
#define KAVO_TESTS_SUPPORT_NSRUN_H

#include <functional>
#include <string>
#include <vector>

namespace kavo::test {

struct Bind {
  std::string source;  // a file or directory of the test
  std::string target;  // the path it appears at inside the namespaces
};

struct NamespaceOptions {
  std::vector<Bind> binds;
};

// The exit status of a child whose namespaces could not be set up.
constexpr int kNamespaceSetupFailed = 125;

// Runs body in a forked child inside fresh namespaces and returns its exit
// status: body's result, kNamespaceSetupFailed when the set-up failed (the
// reason is on standard error), 128 + the signal that ended it, or -1 when
// no child could be started.  The child ends with _exit: no destructors of
// the caller's objects run in it, so objects the body creates should be
// its own locals.
int run_in_namespaces(const NamespaceOptions &options,
                      const std::function<int()> &body);

// Moves the calling process itself into fresh namespaces, set up as for
// run_in_namespaces (bind_over works afterwards), for test processes that
// start their servers inside them.  Once per process: later calls do
// nothing.  Call it before the process starts threads.  False with the
// reason on standard error.
bool enter_namespaces_in_place();

// Inside the namespaces: puts source over target (made first when
// missing, see above).  False with the reason on standard error.
bool bind_over(const std::string &source, const std::string &target);

}  // namespace kavo::test

#endif
