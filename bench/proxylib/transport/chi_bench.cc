// Streaming 1 GiB through CHI (deadline filter over a socketpair) in
// rounds alternated with a plain copy of the same bytes over a socketpair
// that reads with CHI's own read size (its large read-ahead buffer).
// Goal: CHI reaches at least 0.8 of the plain rate in every round, in
// constant memory (peak resident size printed; it must not grow with the
// bytes streamed).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/rounds.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/chi-proto.h"

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kBlock = 1 << 20;  // what a streaming writer hands over
// CHI's read-ahead buffer once chunks are large (chi-proto.cc).
constexpr size_t kChiReadSize = 256 * 1024;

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
  std::vector<char> buf(kChiReadSize);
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

}  // namespace

int main() {
  std::vector<char> block(kBlock, 'x');
  kavo::bench::Goal goal;
  goal.min_ratio = 0.8;
  goal.every_round = true;
  goal.note = "floor: plain socketpair copy, CHI's read size";
  bool met = kavo::bench::compare(
      "CHI stream 1 GiB", kavo::bench::rounds_from_env(5),
      [&] {
        chi_stream(block);
        return kavo::bench::Work{};
      },
      [&] {
        plain_copy(block);
        return kavo::bench::Work{};
      },
      goal);
  return met ? 0 : 1;
}
