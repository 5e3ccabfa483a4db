// chaind throughput against a minimal server on the same socket protocol
// (accept, read the length and the message, append a line of the record
// line's size, fdatasync at the same policy, acknowledge with one byte),
// both serving many connections in one poll loop and syncing each batch of
// records that arrived together once.  Cases: sync on every record with 1
// and with 8 clients (goal >= 0.9 of the floor; records per fdatasync
// printed for both), and sync period high with 8 clients (goal >= 0.95;
// wake-ups of the server per record printed).  Every case runs in rounds
// alternated with its floor (bench/common/rounds.h).
//
// With one connection per record, the protocol itself (connect, accept,
// two reads, a send, two closes, about ten system calls and two wake-ups
// per record) caps the rate a machine allows; the minimal server shows
// that cap.
//
// Usage: chaind_bench CHAIND [DIRECTORY]   (DIRECTORY default /var/tmp)
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/rounds.h"
#include "core/ktree.h"
#include "core/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessage = 1024;
// The size of chaind's record line for a kMessage message: "<mark> ",
// the Base64 chain value, " ", the Base64 message, " <unix time>\n".
constexpr size_t kLine = 2 + 112 + 1 + (kMessage + 2) / 3 * 4 + 1 + 10 + 1;
constexpr auto kRun = std::chrono::seconds(3);

void configure(const std::string &top, long sync_period) {
  std::string root = top + "/etc/kavo";
  KTree *tree = KTREE_new(root.c_str());
  KTREE_writeInt(tree, "proxy/logging/sendhash_period", 3600);
  KTREE_writeInt(tree, "proxy/logging/max_filesize", 1L << 40);
  KTREE_writeInt(tree, "proxy/logging/sync_period", sync_period);
  KTREE_writeInt(tree, "proxy/logging/hubrecorder_port", 9);
  KTREE_createBranch(tree, "proxy/dns");
  STACK_OF(KTREE_IP) *none = sk_KTREE_IP_new_null();
  KTREE_writeIPList(tree, "proxy/dns/server", none);
  KTREE_freeIPList(none);
  KTREE_free(tree);
}

bool send_record(const sockaddr_un &address, const std::string &message) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address),
              sizeof address) != 0) {
    close(fd);
    return false;
  }
  uint32_t len = static_cast<uint32_t>(message.size());
  bool ok = UTIL_writeAll(fd, &len, sizeof len) &&
            UTIL_writeAll(fd, message.data(), message.size());
  char answer = 1;
  ok = ok && read(fd, &answer, 1) == 1 && answer == 0;
  close(fd);
  return ok;
}

// Clients sending records to the socket at address for kRun: the records
// acknowledged and the seconds from the first send to the last answer.
// The rate is taken over this window only, so that neither server's start
// and stop count against it.
struct Window {
  long records = 0;
  double seconds = 0;
};

Window client_records(const sockaddr_un &address, int clients) {
  std::string message(kMessage, 'm');
  std::atomic<long> records{0};
  auto start = Clock::now();
  auto end = start + kRun;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (Clock::now() < end)
        if (send_record(address, message)) ++records;
    });
  for (auto &t : threads) t.join();
  return {records, std::chrono::duration<double>(Clock::now() - start).count()};
}

sockaddr_un socket_address(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// What the kernel counted for a server process: write system calls (one
// per batch for both servers: the log write) and voluntary context
// switches (wake-ups).
struct ProcessCounts {
  double writes = 0;
  double wakeups = 0;
};

ProcessCounts counts_of(pid_t pid) {
  ProcessCounts c;
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream io(dir + "/io"), status(dir + "/status");
  std::string key;
  double value;
  while (io >> key >> value)
    if (key == "syscw:") c.writes = value;
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      c.wakeups = atof(line.c_str() + 24);
  return c;
}

// The minimal server: the same protocol and the same group commit as
// chaind, nothing else (no hashing, no Base64, no settings, no reports).
void minimal_server(int listen_fd, int stop_fd, int log_fd, bool sync) {
  struct Connection {
    int fd;
    std::vector<char> data;
    size_t have = 0;
    bool complete = false;
  };
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  std::string batch;
  const std::string line(kLine - 1, 'r');
  auto read_some = [](Connection &c) {
    for (;;) {
      if (c.data.size() - c.have < 16384) c.data.resize(c.have + 16384);
      ssize_t n = read(c.fd, c.data.data() + c.have, c.data.size() - c.have);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) return;
        close(c.fd);
        c.fd = -1;
        return;
      }
      c.have += size_t(n);
      uint32_t len = 0;
      if (c.have >= 4) memcpy(&len, c.data.data(), 4);
      if (c.have >= 4 && c.have >= 4 + len) {
        c.complete = true;
        return;
      }
    }
  };
  for (;;) {
    fds = {{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (auto &c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    for (size_t i = 0; i + 2 < fds.size(); ++i)
      if (fds[i + 2].revents) read_some(connections[i]);
    if (fds[1].revents)
      for (int fd; (fd = accept4(listen_fd, nullptr, nullptr,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        connections.push_back({fd, {}, 0, false});
        read_some(connections.back());
      }
    batch.clear();
    for (auto &c : connections)
      if (c.complete) batch.append(line).push_back('\n');
    if (!batch.empty()) {
      if (!UTIL_writeAll(log_fd, batch.data(), batch.size())) _exit(1);
      if (sync && fdatasync(log_fd) != 0) _exit(1);
      for (auto &c : connections)
        if (c.complete) {
          send(c.fd, "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          close(c.fd);
          c.fd = -1;
        }
    }
    std::erase_if(connections, [](const Connection &c) { return c.fd < 0; });
  }
  for (auto &c : connections) close(c.fd);
}

kavo::bench::Work figures(const Window &window, const ProcessCounts &c,
                          bool sync) {
  long records = window.records;
  kavo::bench::Work w;
  w.units = static_cast<double>(records);
  w.seconds = window.seconds;
  // Both servers write once per batch (and sync once when syncing).
  w.extra = sync ? records / std::max(1.0, c.writes)
                 : c.wakeups / std::max(1.0, double(records));
  return w;
}

kavo::bench::Work minimal_case(const std::string &dir, int clients, bool sync) {
  std::string path = dir + "/minimal-bench." + std::to_string(getpid());
  std::string log = path + ".log";
  sockaddr_un address = socket_address(path);
  int listen_fd =
      socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int log_fd = open(log.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  int stop[2];
  if (listen_fd < 0 || log_fd < 0 || pipe2(stop, O_CLOEXEC) != 0 ||
      bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
          0 ||
      listen(listen_fd, 64) != 0) {
    perror("minimal server");
    exit(1);
  }
  // A process of its own, as chaind is: switching between processes costs
  // more than between threads.
  pid_t server = fork();
  if (server == 0) {
    close(stop[1]);
    minimal_server(listen_fd, stop[0], log_fd, sync);
    _exit(0);
  }
  Window records = client_records(address, clients);
  ProcessCounts counts = counts_of(server);
  UTIL_writeAll(stop[1], "x", 1);
  int status;
  UTIL_waitChild(server, 10, &status);
  close(listen_fd);
  close(log_fd);
  close(stop[0]);
  close(stop[1]);
  unlink(path.c_str());
  unlink(log.c_str());
  return figures(records, counts, sync);
}

kavo::bench::Work chaind_case(const char *chaind, const std::string &dir,
                              int clients, bool sync) {
  std::string top = dir + "/chaind-bench." + std::to_string(getpid());
  std::filesystem::remove_all(top);
  for (const char *d : {"/var/log", "/var/run", "/etc/kavo"})
    std::filesystem::create_directories(top + d);
  configure(top, sync ? 1 : 1000000000);
  setenv("KAVOTOP", top.c_str(), 1);
  const char *argv[] = {chaind, "-s", "0", nullptr};
  UTIL_CHILD_FDS fds = {-1, -1, 2};
  pid_t pid = UTIL_spawn(argv, nullptr, &fds);
  sockaddr_un address = socket_address(top + "/var/run/kavo.chaind.socket");
  while (!send_record(address, std::string(kMessage, 'm'))) usleep(10000);
  ProcessCounts before = counts_of(pid);
  Window records = client_records(address, clients);
  ProcessCounts after = counts_of(pid);
  kill(pid, SIGTERM);
  int status;
  UTIL_waitChild(pid, 10, &status);
  std::filesystem::remove_all(top);
  after.writes -= before.writes;
  after.wakeups -= before.wakeups;
  return figures(records, after, sync);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CHAIND [DIRECTORY]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const char *chaind = argv[1];
  std::string dir = argc > 2 ? argv[2] : "/var/tmp";
  int rounds = kavo::bench::rounds_from_env(5);
  struct Case {
    const char *name;
    int clients;
    bool sync;
    double goal;
  } cases[] = {
      {"chaind sync every record, 1 client", 1, true, 0.9},
      {"chaind sync every record, 8 clients", 8, true, 0.9},
      {"chaind sync period high, 8 clients", 8, false, 0.95},
  };
  bool all = true;
  for (const Case &c : cases) {
    kavo::bench::Goal goal;
    goal.min_ratio = c.goal;
    goal.extra_name = c.sync ? "records/fdatasync" : "server wake-ups/record";
    goal.note = c.sync ? "floor: minimal server, same protocol and sync"
                       : "floor: minimal server, same protocol; one "
                         "connection per record caps both";
    all &= kavo::bench::compare(
        c.name, rounds,
        [&] { return chaind_case(chaind, dir, c.clients, c.sync); },
        [&] { return minimal_case(dir, c.clients, c.sync); }, goal);
  }
  return all ? 0 : 1;
}
