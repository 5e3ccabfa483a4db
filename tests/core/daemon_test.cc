#include "core/daemon.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

kavo::DaemonOptions read_options(
    std::vector<std::string> args,
    kavo::SleepReading reading = kavo::SleepReading::kInt) {
  args.insert(args.begin(), "daemon");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 1;
  return kavo::daemon_read_options(static_cast<int>(args.size()), argv.data(),
                                   "daemon", reading);
}

bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The options every daemon takes: the sleep before an abnormal exit is
// -s when given (a negative one keeps the default), else 0 in interactive
// mode, else the default.
TEST(DaemonOptions, SleepAndInteractiveTable) {
  struct Row {
    std::vector<std::string> args;
    bool interactive;
    int sleep;
  } rows[] = {
      {{}, false, UTIL_DEFAULT_EXIT_SLEEP},
      {{"-e"}, true, 0},
      {{"-s", "5"}, false, 5},
      {{"-e", "-s", "7"}, true, 7},
      {{"-s", "0"}, false, 0},
      {{"-s", "-1"}, false, UTIL_DEFAULT_EXIT_SLEEP},
      {{"-e", "-s", "-3"}, true, 0},
  };
  for (const Row &r : rows) {
    kavo::DaemonOptions o = read_options(r.args);
    EXPECT_EQ(o.interactive, r.interactive) << ::testing::PrintToString(r.args);
    EXPECT_EQ(o.exit_sleep, r.sleep) << ::testing::PrintToString(r.args);
  }
}

// servgate takes n as a signed 32-bit number: one negative as such counts
// as not given, whatever its decimal text.
TEST(DaemonOptions, SleepTakenAsSigned32Table) {
  struct Row {
    std::vector<std::string> args;
    int sleep;
  } rows[] = {
      {{"-s", "5"}, 5},
      {{"-s", "2147483647"}, 2147483647},
      {{"-s", "2147483648"}, UTIL_DEFAULT_EXIT_SLEEP},
      {{"-s", "3000000000"}, UTIL_DEFAULT_EXIT_SLEEP},
      {{"-s", "4294967295"}, UTIL_DEFAULT_EXIT_SLEEP},
      {{"-s", "4294967301"}, 5},
      {{"-s", "-1"}, UTIL_DEFAULT_EXIT_SLEEP},
      {{"-e", "-s", "3000000000"}, 0},
  };
  for (const Row &r : rows) {
    kavo::DaemonOptions o = read_options(r.args, kavo::SleepReading::kSigned32);
    EXPECT_EQ(o.exit_sleep, r.sleep) << ::testing::PrintToString(r.args);
  }
  // Text that is no number it can read is still the usage text.
  for (std::vector<std::string> args : {std::vector<std::string>{"-s", "5x"},
                                        {"-s", ""},
                                        {"-s", "99999999999999999999"}}) {
    EXPECT_EXIT(read_options(args, kavo::SleepReading::kSigned32),
                ::testing::ExitedWithCode(1), "Usage:")
        << ::testing::PrintToString(args);
  }
}

TEST(DaemonOptions, AnythingElseIsTheUsageText) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-s", "5x"},
                                        {"-s", ""},
                                        {"-s", "99999999999"},
                                        {"-s", "3000000000"},
                                        {"-x"},
                                        {"extra"}}) {
    EXPECT_EXIT(read_options(args), ::testing::ExitedWithCode(1), "Usage:")
        << ::testing::PrintToString(args);
  }
}

// A stop ends every wait for good; reloads are taken once however many
// came; the signals reach the events through the handlers.
TEST(DaemonEvents, StopStaysFiredAndReloadsAreTakenOnce) {
  kavo::DaemonEvents events;
  ASSERT_TRUE(events.open(true));
  EXPECT_FALSE(events.stopping());
  EXPECT_FALSE(events.take_reload());
  raise(SIGHUP);
  raise(SIGHUP);
  EXPECT_TRUE(readable(events.reload_fd()));
  EXPECT_TRUE(events.take_reload());
  EXPECT_FALSE(events.take_reload());
  EXPECT_FALSE(readable(events.reload_fd()));
  raise(SIGALRM);  // only interrupts a wait
  EXPECT_FALSE(events.stopping());
  raise(SIGTERM);
  EXPECT_TRUE(events.stopping());
  EXPECT_TRUE(readable(events.stop_fd()));
  EXPECT_TRUE(readable(events.stop_fd()));  // never drained
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
}

}  // namespace
