// Alternated rounds of a case and its floor, each run in a process of its
// own so that its peak resident size and CPU time (wait4) are its own, with
// the user-space instructions it and its threads and children executed
// (perf counter; 0 where the kernel refuses one).  Wall time on a shared
// machine swings with the neighbours; CPU time and instruction counts swing
// far less, which is why both are printed beside it.
//
// A case returns the work it did (records, bytes, calls...); rates are work
// per wall second, costs are CPU seconds or instructions per unit of work.
// The summary line "RESULT|..." is what bench/run gathers into its table.
#ifndef KAVO_BENCH_COMMON_ROUNDS_H
#define KAVO_BENCH_COMMON_ROUNDS_H

#include <linux/perf_event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kavo::bench {

struct Work {
  double units = 1;  // what the rates and costs are per
  double extra = 0;  // a figure of the case's own (see Goal::extra_name)
  // The seconds the units were done in, when the case measures its own
  // window (a server's start and stop left out); 0: the case's wall time.
  double seconds = 0;
};

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds, threads and children included
  double rss_mib = 0;
  double instructions = 0;
  double faults = 0;  // minor page faults, threads and children included
  Work work;
  double rate() const {
    return work.units / (work.seconds > 0 ? work.seconds : wall);
  }
};

struct Goal {
  double min_ratio = 0;      // project rate / floor rate, median
  bool every_round = false;  // min_ratio must hold in every round
  double max_cpu_ratio = 0;  // project CPU / floor CPU per unit; 0: none
  double max_rss_mib = 0;    // project's peak RSS; 0: none
  // The goal's ratio taken from CPU time instead of wall time: for a case
  // that runs on one core and waits for nothing, CPU time is the same
  // figure with far less of the neighbours' noise on a shared machine.
  bool by_cpu = false;
  const char *extra_name = nullptr;  // Work::extra printed under this name
  const char *note = "";             // printed with the summary
};

inline int rounds_from_env(int fallback) {
  const char *r = getenv("BENCH_ROUNDS");
  int n = r ? atoi(r) : 0;
  return n > 0 ? n : fallback;
}

inline int instruction_counter() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.disabled = 1;
  attr.inherit = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

// Runs fn in a child process and measures it there.
inline Sample measure(const std::function<Work()> &fn) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    close(pipe_fd[0]);
    int counter = instruction_counter();
    if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
    auto start = std::chrono::steady_clock::now();
    Sample s;
    s.work = fn();
    s.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    uint64_t count = 0;
    if (counter >= 0 && read(counter, &count, sizeof count) == sizeof count)
      s.instructions = static_cast<double>(count);
    if (write(pipe_fd[1], &s, sizeof s) != sizeof s) _exit(1);
    _exit(0);
  }
  close(pipe_fd[1]);
  Sample s;
  bool got = read(pipe_fd[0], &s, sizeof s) == sizeof s;
  close(pipe_fd[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !got || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "a measured case failed\n");
    exit(1);
  }
  s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  s.faults = static_cast<double>(ru.ru_minflt);
  return s;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median [min..max] of one figure over the rounds.
struct Spread {
  double med, lo, hi;
  explicit Spread(const std::vector<double> &v)
      : med(median(v)),
        lo(*std::min_element(v.begin(), v.end())),
        hi(*std::max_element(v.begin(), v.end())) {}
};

// Alternates project and floor for the given rounds (the floor first in
// odd rounds, so neither always runs on a cooler machine), prints every
// round and the summary, and returns whether the goal was met.
inline bool compare(const std::string &name, int rounds,
                    const std::function<Work()> &project,
                    const std::function<Work()> &floor, const Goal &goal) {
  std::vector<Sample> ps, fs;
  for (int r = 0; r < rounds; ++r) {
    Sample p, f;
    if (r % 2) {
      f = measure(floor);
      p = measure(project);
    } else {
      p = measure(project);
      f = measure(floor);
    }
    ps.push_back(p);
    fs.push_back(f);
    printf(
        "%s round %d: ratio %.3f (by cpu %.3f)  wall %.3fs/%.3fs  cpu "
        "%.3fs/%.3fs  "
        "rss %.1f/%.1f MiB  faults/unit %.0f/%.0f",
        name.c_str(), r + 1, p.rate() / f.rate(),
        (f.cpu / f.work.units) / (p.cpu / p.work.units), p.wall, f.wall, p.cpu,
        f.cpu, p.rss_mib, f.rss_mib, p.faults / p.work.units,
        f.faults / f.work.units);
    if (goal.extra_name)
      printf("  %s %.3f/%.3f", goal.extra_name, p.work.extra, f.work.extra);
    printf("\n");
    fflush(stdout);
  }
  std::vector<double> ratio, cpu_ratio, ins_ratio, prate, frate, pcpu, fcpu,
      prss, frss, pextra, fextra;
  bool every = true;
  for (size_t i = 0; i < ps.size(); ++i) {
    const Sample &p = ps[i], &f = fs[i];
    cpu_ratio.push_back((p.cpu / p.work.units) / (f.cpu / f.work.units));
    ratio.push_back(goal.by_cpu ? 1 / cpu_ratio.back() : p.rate() / f.rate());
    every = every && ratio.back() >= goal.min_ratio;
    ins_ratio.push_back(f.instructions > 0 ? (p.instructions / p.work.units) /
                                                 (f.instructions / f.work.units)
                                           : 0);
    prate.push_back(p.rate());
    frate.push_back(f.rate());
    pcpu.push_back(p.cpu / p.work.units);
    fcpu.push_back(f.cpu / f.work.units);
    prss.push_back(p.rss_mib);
    frss.push_back(f.rss_mib);
    pextra.push_back(p.work.extra);
    fextra.push_back(f.work.extra);
  }
  Spread rs(ratio), cs(cpu_ratio), is(ins_ratio);
  double rss_max = *std::max_element(prss.begin(), prss.end());
  bool met = rs.med >= goal.min_ratio && (!goal.every_round || every) &&
             (goal.max_cpu_ratio == 0 || cs.med <= goal.max_cpu_ratio) &&
             (goal.max_rss_mib == 0 || rss_max <= goal.max_rss_mib);
  char want[128];
  int at =
      snprintf(want, sizeof want, "%s%.2f%s",
               goal.every_round ? "every round >= " : ">= ", goal.min_ratio,
               goal.by_cpu ? " by cpu" : "");
  if (goal.max_cpu_ratio > 0)
    at += snprintf(want + at, sizeof want - at, ", cpu <= %.2f",
                   goal.max_cpu_ratio);
  if (goal.max_rss_mib > 0)
    snprintf(want + at, sizeof want - at, ", rss <= %.0f MiB",
             goal.max_rss_mib);
  std::string extra;
  if (goal.extra_name) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s %.3f/%.3f", goal.extra_name, median(pextra),
             median(fextra));
    extra = buf;
  }
  // name|rounds|ratio med|lo|hi|cpu ratio med|lo|hi|instr ratio|project
  // rate|floor rate|project cpu/unit|floor cpu/unit|project rss max|floor
  // rss max|goal|met|extra|note
  printf(
      "RESULT|%s|%d|%.3f|%.3f|%.3f|%.2f|%.2f|%.2f|%.2f|%.4g|%.4g|%.3g|%.3g|"
      "%.1f|%.1f|%s|%s|%s|%s\n",
      name.c_str(), rounds, rs.med, rs.lo, rs.hi, cs.med, cs.lo, cs.hi, is.med,
      median(prate), median(frate), median(pcpu), median(fcpu), rss_max,
      *std::max_element(frss.begin(), frss.end()), want,
      met ? "met" : "NOT met", extra.c_str(), goal.note);
  fflush(stdout);
  return met;
}

}  // namespace kavo::bench

#endif
