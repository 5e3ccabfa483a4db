// A stand-in for "/proc/stat", put over it inside the namespaces of
// nsrun.h.  servgate starts no request thread while its last one-second
// sample of "/proc/stat" shows no idle CPU: on a busy machine that wait is
// the machine's, and a test that measures the daemon takes it out with
// this.  The stand-in's idle counter advances every 20 ms, so that every
// sample shows the CPU idle, until the test holds it; while held, every
// sample after the first shows none.
#ifndef KAVO_TESTS_SUPPORT_FAKE_CPU_STAT_H
#define KAVO_TESTS_SUPPORT_FAKE_CPU_STAT_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/testsupport.h"

namespace kavo::test {

class FakeCpuStat {
 public:
  // The process's stand-in, put over "/proc/stat" at the first call (from
  // inside the namespaces); it lives as long as the process.  Null, with
  // the reason on standard error, when it could not be put in place.
  static FakeCpuStat *install();

  // Idle: the idle counter advances; busy: no counter moves (the change
  // is written before this returns).
  void set_idle(bool idle);
  // Waits until "/proc/stat" has been opened n more times from the call
  // on (by anyone: servgate samples it once a second); false after
  // timeout.
  bool wait_for_opens(int n, std::chrono::seconds timeout);

 private:
  FakeCpuStat() : dir_(TempDir::Lifetime::kProcess) {}
  bool start();
  void write_counters();
  void advance();
  void watch_opens();

  TempDir dir_;
  int fd_ = -1;
  int inotify_ = -1;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool idle_ = true;
  unsigned long long idle_ticks_ = 1;
  long opens_ = 0;
};

}  // namespace kavo::test

#endif
