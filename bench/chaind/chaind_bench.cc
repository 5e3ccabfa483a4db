// chaind throughput: records per second from 8 concurrent clients with
// 1 KB messages, syncing every record (against the raw rate of 1 KB writes
// each followed by fdatasync in the same directory, measured in the same
// run; goal ratio >= 0.8), and with the sync period set high (goal
// >= 50 000 records/s).  The same clients against a server that only
// acknowledges (no log, no hashing) show what the machine allows at all
// with one connection per record: on a loaded or virtual machine that,
// not chaind, may be the limit.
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
#include <string>
#include <thread>
#include <vector>

#include "core/ktree.h"
#include "core/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 8;
constexpr size_t kMessage = 1024;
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

// 8 clients sending records to the socket at address for kRun.
double client_rate(const sockaddr_un &address) {
  std::string message(kMessage, 'm');
  std::atomic<long> records{0};
  auto end = Clock::now() + kRun;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      while (Clock::now() < end)
        if (send_record(address, message)) ++records;
    });
  auto start = Clock::now();
  for (auto &c : clients) c.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return records / seconds;
}

sockaddr_un socket_address(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// A server that reads each record and acknowledges it at once, serving
// all connections in one poll loop until stop_fd turns readable.
void acknowledging_server(int listen_fd, int stop_fd) {
  struct Connection {
    int fd;
    std::string data;
  };
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  char buf[64 * 1024];
  for (;;) {
    fds = {{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (auto &c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      Connection &c = connections[i];
      if (!fds[i + 2].revents) continue;
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) c.data.append(buf, n);
      uint32_t len = 0;
      if (c.data.size() >= sizeof len) memcpy(&len, c.data.data(), sizeof len);
      bool whole = c.data.size() >= sizeof len && c.data.size() >= 4 + len;
      if (whole) send(c.fd, "", 1, MSG_NOSIGNAL);
      if (whole || n <= 0) {
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(connections, [](const Connection &c) { return c.fd < 0; });
    if (fds[1].revents)
      for (int fd; (fd = accept4(listen_fd, nullptr, nullptr,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
        connections.push_back({fd, {}});
  }
  for (auto &c : connections) close(c.fd);
}

double acknowledging_rate(const std::string &dir) {
  std::string path = dir + "/ack-bench." + std::to_string(getpid());
  sockaddr_un address = socket_address(path);
  int listen_fd =
      socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int stop[2];
  if (listen_fd < 0 || pipe2(stop, O_CLOEXEC) != 0 ||
      bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
          0 ||
      listen(listen_fd, 64) != 0) {
    perror("acknowledging server");
    exit(1);
  }
  // A process of its own, as chaind is: switching between processes costs
  // more than between threads.
  pid_t server = fork();
  if (server == 0) {
    close(stop[1]);
    acknowledging_server(listen_fd, stop[0]);
    _exit(0);
  }
  double rate = client_rate(address);
  UTIL_writeAll(stop[1], "x", 1);
  int status;
  UTIL_waitChild(server, 10, &status);
  close(listen_fd);
  close(stop[0]);
  close(stop[1]);
  unlink(path.c_str());
  return rate;
}

double chaind_rate(const char *chaind, const std::string &top,
                   long sync_period) {
  std::filesystem::remove_all(top);
  for (const char *d : {"/var/log", "/var/run", "/etc/kavo"})
    std::filesystem::create_directories(top + d);
  configure(top, sync_period);
  setenv("KAVOTOP", top.c_str(), 1);
  const char *argv[] = {chaind, "-s", "0", nullptr};
  UTIL_CHILD_FDS fds = {-1, -1, 2};
  pid_t pid = UTIL_spawn(argv, nullptr, &fds);
  sockaddr_un address = socket_address(top + "/var/run/kavo.chaind.socket");
  while (!send_record(address, std::string(kMessage, 'm'))) usleep(10000);
  double rate = client_rate(address);
  kill(pid, SIGTERM);
  int status;
  UTIL_waitChild(pid, 10, &status);
  std::filesystem::remove_all(top);
  return rate;
}

double raw_sync_rate(const std::string &dir) {
  std::string path = dir + "/raw-sync-bench";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string line(kMessage * 4 / 3 + 200, 'r');  // a record line's size
  long writes = 0;
  auto start = Clock::now();
  auto end = start + kRun;
  while (Clock::now() < end) {
    UTIL_writeAll(fd, line.data(), line.size());
    fdatasync(fd);
    ++writes;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  unlink(path.c_str());
  return writes / seconds;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CHAIND [DIRECTORY]\n", argv[0]);
    return 2;
  }
  std::string dir = argc > 2 ? argv[2] : "/var/tmp";
  std::string top = dir + "/chaind-bench." + std::to_string(getpid());
  double raw = raw_sync_rate(dir);
  double synced = chaind_rate(argv[1], top, 1);
  double unsynced = chaind_rate(argv[1], top, 1000000000);
  double ceiling = acknowledging_rate(dir);
  printf("raw 1 KB write+fdatasync: %.0f/s\n", raw);
  printf(
      "chaind, sync every record: %.0f records/s (ratio %.2f, goal >= 0.8)\n",
      synced, synced / raw);
  printf("chaind, sync period high: %.0f records/s (goal >= 50000)\n",
         unsynced);
  printf(
      "server that only acknowledges: %.0f records/s (chaind, sync period "
      "high, reaches %.2f of it)\n",
      ceiling, unsynced / ceiling);
  return 0;
}
