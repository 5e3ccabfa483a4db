// Measures shared by the servgate benchmarks: elapsed time, percentiles,
// and a process's resident size and open descriptors from /proc.
#ifndef KAVO_BENCH_SERVGATE_MEASURE_H
#define KAVO_BENCH_SERVGATE_MEASURE_H

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace kavo::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// A number field of /proc/PID/status ("VmRSS:", "RssAnon:", "Threads:"),
// -1 when there is none.
inline long status_kb(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

inline long rss_kb(pid_t pid) { return status_kb(pid, "VmRSS:"); }

// The first three fields of /proc/loadavg, to print beside a figure.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline int open_fds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n - 2;
}

}  // namespace kavo::bench

#endif
