// AntiDOS hand-off cost: one acceptor queues sockets (a dup of one socket,
// so the kernel work per connection is one dup and one close) from many
// client addresses, and 1 or 4 takers wait for them and close them.
// Reported: hand-offs per second through the manager (hash look-up,
// per-address FIFO, round-robin ring, the descriptor-reserve probe), next
// to the same loop through a plain mutex + condition variable FIFO; the
// ratio is what fairness costs.  The acceptor keeps at most kBacklog
// sockets waiting, as a busy daemon would.
//
// Usage: sg_antidos_bench
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ktree.h"
#include "core/utilities.h"
#include "servgate/antidos.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHandOffs = 200000;
constexpr int kBacklog = 256;
constexpr int kListed = 1000;

std::atomic<int> stopping{0};
int cancel() { return stopping.load(); }

in_addr_t client(int i) {
  // Three in four from listed addresses, the rest from unlisted ones.
  const int n = i % (kListed + kListed / 3);
  return htonl((n < kListed ? 0x0A010000u : 0xC0000200u) + (n % kListed) + 1);
}

std::string list_text() {
  std::string text;
  for (int i = 0; i < kListed; ++i) {
    in_addr a{htonl(0x0A010000u + i + 1)};
    text += inet_ntoa(a);
    text += '\n';
  }
  return text;
}

// The baseline: one FIFO, nothing else.
struct PlainQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<int> fds;
  bool done = false;
  void add(int fd) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      fds.push_back(fd);
    }
    wake.notify_all();
  }
  int take() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return done || !fds.empty(); });
    if (fds.empty()) return -2;
    const int fd = fds.front();
    fds.pop_front();
    return fd;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(fds.size());
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    wake.notify_all();
  }
};

template <class Add, class Take, class Count, class Stop>
double run(int takers, Add add, Take take, Count count, Stop stop) {
  const int base = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < takers; ++t) {
    threads.emplace_back([&] {
      for (int fd; (fd = take()) >= 0;) {
        close(fd);
        ++taken;
      }
    });
  }
  for (int i = 0; i < kHandOffs; ++i) {
    while (count() >= kBacklog) std::this_thread::yield();
    const int fd = dup(base);
    if (!add(fd, client(i))) close(fd);
  }
  while (taken.load() < kHandOffs) std::this_thread::yield();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  stop();
  for (std::thread &t : threads) t.join();
  close(base);
  return kHandOffs / seconds;
}

}  // namespace

int main() {
  char dir[] = "/tmp/sg-antidos-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("KAVOTOP", dir, 1);
  UTIL_resetKavoTop();
  const char *root = KTREE_rootDir();
  const std::string text = list_text();
  if (!root ||
      !KTREE_writeFileContents(root, ADOS_LIST_FIELD, text.data(), text.size()))
    return 1;

  printf("%-8s %14s %14s %7s\n", "takers", "antidos/s", "plain fifo/s",
         "ratio");
  for (int takers : {1, 4}) {
    stopping = 0;
    ADOS *ados = ADOS_new(ADOS_LIST_FIELD, ADOS_DEFAULT_RESERVE, cancel);
    if (!ados) return 1;
    const double managed = run(
        takers,
        [&](int fd, in_addr_t a) {
          return ADOS_addConnection(ados, fd, a, 0) == 1;
        },
        [&] { return ADOS_waitForConnection(ados, nullptr); },
        [&] {
          int n = 0;
          ADOS_getConnectionCount(ados, &n);
          return n;
        },
        [&] {
          stopping = 1;
          ADOS_interruptWaitingOperation(ados);
        });
    ADOS_free(ados);

    PlainQueue plain;
    const double fifo = run(
        takers,
        [&](int fd, in_addr_t) {
          plain.add(fd);
          return true;
        },
        [&] { return plain.take(); }, [&] { return plain.count(); },
        [&] { plain.stop(); });
    printf("%-8d %14.0f %14.0f %7.2f\n", takers, managed, fifo, managed / fifo);
  }
  // The tree lock's semaphore is keyed on this run's directory.
  const int semid = semget(ftok(root, KTREE_LOCK_PROJECT), 0, 0);
  if (semid >= 0) semctl(semid, 0, IPC_RMID);
  std::filesystem::remove_all(dir);
  return 0;
}
