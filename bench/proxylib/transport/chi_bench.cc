// Streaming 1 GiB through CHI (deadline filter over a socketpair) against
// a plain copy of the same bytes over a socketpair, in the same run.  Goal:
// CHI reaches at least 0.8 of the plain rate, in constant memory (the peak
// resident size must not grow with the bytes streamed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/chi-proto.h"

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kBlock = 1 << 20;  // what a streaming writer hands over

void make_pair(int sv[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

double plain_copy(const std::vector<char> &block) {
  int sv[2];
  make_pair(sv);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < kTotal; sent += block.size())
      for (size_t off = 0; off < block.size();) {
        ssize_t n = write(sv[0], block.data() + off, block.size() - off);
        if (n <= 0) abort();
        off += size_t(n);
      }
    close(sv[0]);
  });
  std::vector<char> buf(65536);
  size_t got = 0;
  ssize_t n;
  while ((n = read(sv[1], buf.data(), buf.size())) > 0) got += size_t(n);
  writer.join();
  close(sv[1]);
  if (got != kTotal) abort();
  return seconds_since(start);
}

CHI *chi_on(int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  BIO *filter = BIO_new(BIO_s_dlsocket());
  BIO_set_dlsocket_deadline(filter, 600);
  BIO_set_dlsocket_timeout(filter, 60);
  return CHI_init(BIO_push(filter, BIO_new_socket(fd, BIO_CLOSE)));
}

double chi_stream(const std::vector<char> &block) {
  int sv[2];
  make_pair(sv);
  CHI *client = chi_on(sv[0]);
  CHI *server = chi_on(sv[1]);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    if (CHI_writeCode(client, CHI_CODE_ATTACHMENT) < 0) abort();
    for (size_t sent = 0; sent < kTotal; sent += block.size())
      if (CHI_writeChunk(client, block.data(), long(block.size())) < 0) abort();
    unsigned code;
    unsigned char *buf = nullptr;
    size_t len = 0;
    if (CHI_read(client, &code, &buf, &len) < 0) abort();
    OPENSSL_free(buf);
  });
  unsigned code;
  if (CHI_readCode(server, &code) < 0 || code != CHI_CODE_ATTACHMENT) abort();
  size_t got = 0;
  unsigned char *chunk = nullptr;
  size_t len = 0;
  long n;
  while ((n = CHI_readOneChunk(server, &chunk, &len)) > 4) {
    got += len;
    OPENSSL_free(chunk);
  }
  if (n < 0 || got != kTotal) abort();
  if (CHI_write(server, CHI_CODE_END_OR_ERROR, nullptr, 0) < 0) abort();
  writer.join();
  double elapsed = seconds_since(start);
  CHI_free(client);
  CHI_free(server);
  return elapsed;
}

long max_rss_kib() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ChiStreamVsPlainCopy(benchmark::State &state) {
  std::vector<char> block(kBlock, 'x');
  double plain = 0, chi = 0;
  long rss_before = max_rss_kib();
  for (auto _ : state) {
    double p = plain_copy(block);
    double c = chi_stream(block);
    plain += p;
    chi += c;
    state.SetIterationTime(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  const double gib = double(state.iterations());
  state.counters["plain_GiB/s"] = gib / plain;
  state.counters["chi_GiB/s"] = gib / chi;
  state.counters["ratio"] = plain / chi;
  state.counters["rss_growth_MiB"] = double(max_rss_kib() - rss_before) / 1024;
}

BENCHMARK(BM_ChiStreamVsPlainCopy)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
