/*
 * Keeps a file of CPU counters bound over /proc/stat. One detached thread rewrites it every 20 ms
 * while idle_ is set, and another counts how often it is opened. Once they run, mutex_ guards
 * idle_, idle_ticks_ and opens_ as well as the rewrites. The threads use the object without end,
 * so it must not be destroyed after start() succeeds.
 */
#include "tests/support/fake_cpu_stat.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>

#include "tests/support/nsrun.h"

namespace kavo::test {

FakeCpuStat *FakeCpuStat::install() {
  // Initialised once, so a failure is kept as well: later calls return null without another try.
  static FakeCpuStat *const stand_in = [] {
    auto *s = new FakeCpuStat;
    if (s->start()) return s;
    delete s;
    return static_cast<FakeCpuStat *>(nullptr);
  }();
  return stand_in;
}

bool FakeCpuStat::start() {
  const std::string path = dir_.file("stat");
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  inotify_ = inotify_init1(IN_CLOEXEC);
  // The watch follows the file itself, so opens through /proc/stat count after the bind. The open
  // above comes before it and is not counted.
  if (fd_ < 0 || inotify_ < 0 ||
      inotify_add_watch(inotify_, path.c_str(), IN_OPEN) < 0) {
    fprintf(stderr, "FakeCpuStat: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  write_counters();
  if (!bind_over(path, "/proc/stat")) return false;
  std::thread([this] { advance(); }).detach();
  std::thread([this] { watch_opens(); }).detach();
  return true;
}

// Every counter has a fixed width, so that a rewrite in place covers the
// whole line and a sample never sees a shorter one.  Only the idle counter
// moves: any two samples that differ show the CPU wholly idle.
void FakeCpuStat::write_counters() {
  char line[128];
  int n = snprintf(line, sizeof line,
                   "cpu  %020d %020d %020d %020llu 0 0 0 0 0 0\n", 1000, 0,
                   1000, idle_ticks_);
  if (pwrite(fd_, line, n, 0) != n)
    fprintf(stderr, "FakeCpuStat: write: %s\n", strerror(errno));
}

void FakeCpuStat::advance() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_) continue;
    ++idle_ticks_;
    write_counters();
  }
}

void FakeCpuStat::watch_opens() {
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t n = read(inotify_, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    long opened = 0;
    for (ssize_t at = 0; at < n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(events + at);
      if (e->mask & IN_OPEN) ++opened;
      // Records vary in length: e->len bytes of name follow the fixed part.
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    opens_ += opened;
    opened_.notify_all();
  }
}

// Taking the lock lets a rewrite in progress finish, so no counter moves after set_idle(false)
// returns.
void FakeCpuStat::set_idle(bool idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ = idle;
}

bool FakeCpuStat::wait_for_opens(int n, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted from now: with opens_ at 7 and n = 2 the target is 9, and earlier opens do not help.
  const long target = opens_ + n;
  return opened_.wait_for(lock, timeout, [&] { return opens_ >= target; });
}

}  // namespace kavo::test
