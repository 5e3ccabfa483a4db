// servgate end to end under load: N concurrent consumers (1, 16, 64 by
// default) send small signed queries through the daemon, which logs each
// through chaind and passes it to the scripted adapter.  Prints queries per
// second, p50 and p99 latency, the latency a direct adapter call takes, and
// the daemon's resident memory and open descriptors after each round (a
// short soak: they should stay flat).
//
//   sg_daemon_bench [QUERIES_PER_ROUND [N ...]]
//
// Runs as root in private namespaces; every loop is bounded in count.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/servgate/measure.h"
#include "tests/servgate/daemon_harness.h"

namespace {

using kavo::bench::Clock;
using kavo::test::servgate::Answer;
using kavo::test::servgate::Daemon;
using kavo::test::servgate::Query;

using kavo::bench::ms_since;
using kavo::bench::open_fds;
using kavo::bench::percentile;
using kavo::bench::rss_kb;

// One POST of the query straight to the adapter: the floor of a query.
double direct_adapter_ms(int port, const std::string &xml) {
  auto begin = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  std::string request =
      "POST /cgi-bin/adapter HTTP/1.0\r\nContent-Type: "
      "text/xml\r\nContent-Length: " +
      std::to_string(xml.size()) + "\r\n\r\n" + xml;
  if (write(fd, request.data(), request.size()) < 0) {
    close(fd);
    return -1;
  }
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  return ms_since(begin);
}

}  // namespace

int main(int argc, char **argv) {
  int per_round = argc > 1 ? std::atoi(argv[1]) : 640;
  std::vector<int> levels;
  for (int i = 2; i < argc; ++i) levels.push_back(std::atoi(argv[i]));
  if (levels.empty()) levels = {1, 16, 64};

  Daemon daemon;
  if (!daemon.start()) {
    std::fprintf(stderr, "servgate did not start:\n%s\n",
                 daemon.stderr_text().c_str());
    return 1;
  }
  std::vector<double> direct;
  for (int i = 0; i < 200; ++i)
    direct.push_back(direct_adapter_ms(daemon.adapter_port(), Query{}.xml()));
  double direct_p50 = percentile(direct, 0.5);
  double direct_p99 = percentile(direct, 0.99);
  std::printf("direct adapter call: p50 %.2f ms, p99 %.2f ms\n", direct_p50,
              direct_p99);
  std::printf("%6s %8s %10s %10s %10s %8s %8s %6s\n", "N", "queries", "q/s",
              "p50 ms", "p99 ms", "failed", "RSS kB", "fds");
  for (int n : levels) {
    std::vector<std::vector<double>> latencies(n);
    std::atomic<int> failed{0};
    std::atomic<int> next{0};
    auto begin = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < n; ++c) {
      clients.emplace_back([&, c] {
        while (next.fetch_add(1) < per_round) {
          auto t = Clock::now();
          Answer a = daemon.ask(Query{});
          if (a.first_code() != 0) ++failed;
          latencies[c].push_back(ms_since(t));
        }
      });
    }
    for (auto &t : clients) t.join();
    double seconds = ms_since(begin) / 1000.0;
    std::vector<double> all;
    for (auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::printf("%6d %8zu %10.1f %10.2f %10.2f %8d %8ld %6d\n", n, all.size(),
                all.size() / seconds, percentile(all, 0.5),
                percentile(all, 0.99), failed.load(), rss_kb(daemon.pid()),
                open_fds(daemon.pid()));
    std::fflush(stdout);
  }
  // The daemon's own account of any failure, a few lines of it.
  std::string log = daemon.stderr_text();
  int shown = 0;
  for (size_t at = 0; at < log.size() && shown < 8;) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find("RP: ") != std::string::npos ||
        line.find("TM: ") != std::string::npos ||
        line.find("CA: Failed") != std::string::npos) {
      std::printf("  %s\n", line.c_str());
      ++shown;
    }
    at = end + 1;
  }
  int status = daemon.stop();
  auto [chain, out] = daemon.verify_chain();
  std::printf("servgate exit status %d; log records %d; chain check %s\n",
              status, daemon.log_records(), chain == 0 ? "ok" : out.c_str());
  return status == 0 && chain == 0 ? 0 : 1;
}
