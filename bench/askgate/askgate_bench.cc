// askgate is started once per query, so its start-up is part of every
// query's latency.
//
// 1. Start-up: the time from exec to the first byte askgate sends to the
//    producer's address (the preamble), against startup_baseline, a
//    program that only initialises OpenSSL, reads the same configuration
//    and key and then connects and sends one byte.  Medians of 30 runs
//    each, measured in the same run; goal ratio <= 2.
// 2. A 1 GiB attachment through askgate to a producer peer: askgate's peak
//    resident size (goal under 64 MiB) and the throughput.
//
// Runs as root inside private namespaces, like the tests.
// Usage: askgate_bench [--no-large]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/platform.h"
#include "tests/askgate/askgate_world.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavo::test::askgate::Query;
using kavo::test::askgate::World;
constexpr int kRuns = 30;

struct Child {
  pid_t pid = -1;
  rusage usage{};
  int status = -1;
};

pid_t spawn(const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env, int in_fd) {
  std::vector<std::string> env_text;
  for (const auto &[k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<const char *> envp, argv;
  for (const auto &e : env_text) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  UTIL_CHILD_FDS fds = {in_fd, null, null};
  pid_t pid = UTIL_spawn(argv.data(), envp.data(), &fds);
  close(null);
  return pid;
}

void finish(Child &c) { wait4(c.pid, &c.status, 0, &c.usage); }

// Microseconds from exec to the first byte on the producer's address.
double first_byte(const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &env, int listener,
                  const std::string &body_file) {
  int in = open(body_file.c_str(), O_RDONLY | O_CLOEXEC);
  auto start = Clock::now();
  Child c;
  c.pid = spawn(args, env, in);
  close(in);
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  char byte;
  ssize_t n = read(conn, &byte, 1);
  auto end = Clock::now();
  close(conn);
  finish(c);
  if (n != 1) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int listen_on(const char *address) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5555);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(s, 16) != 0) {
    perror("listen");
    exit(1);
  }
  return s;
}

void startup(World &world) {
  int listener = listen_on("127.0.0.2");
  std::string body = world.file("startup.xml");
  kavo::test::write_file(body, kavo::test::askgate::request_xml(Query{}));
  auto env = world.cgi_env();
  env["CONTENT_LENGTH"] =
      std::to_string(kavo::test::askgate::request_xml(Query{}).size());
  std::vector<double> askgate, baseline;
  for (int i = 0; i < kRuns; ++i) {
    askgate.push_back(first_byte({ASKGATE_PATH}, env, listener, body));
    baseline.push_back(first_byte({BASELINE_PATH}, env, listener, body));
  }
  close(listener);
  double a = median(askgate), b = median(baseline);
  printf(
      "start-up to first byte: askgate %.0f us, baseline %.0f us, ratio "
      "%.2f (goal <= 2)\n",
      a, b, a / b);
}

void large_attachment(World &world) {
  constexpr size_t kSize = size_t{1} << 30;
  Query q;
  world.start_chaind();
  world.start_peer(
      {.answers = {{{{0, world.signed_answer(
                             kavo::test::askgate::response_xml(q))},
                     {10, ""}}}},
       .discard = true});
  const std::string boundary = "b0undary";
  std::string path = "/var/tmp/askgate_bench_body";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string head = "--" + boundary +
                     "\r\nContent-Type: text/xml; charset=utf-8\r\n"
                     "Content-ID: <soap@kavo>\r\n\r\n" +
                     kavo::test::askgate::request_xml(q) + "\r\n--" + boundary +
                     "\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Transfer-Encoding: binary\r\n"
                     "Content-ID: <att0@kavo>\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  std::string block = kavo::test::pattern(1 << 20);
  bool ok = UTIL_writeAll(fd, head.data(), head.size());
  for (size_t done = 0; ok && done < kSize; done += block.size())
    ok = UTIL_writeAll(fd, block.data(), block.size());
  ok = ok && UTIL_writeAll(fd, tail.data(), tail.size());
  close(fd);
  if (!ok) {
    perror("writing the body");
    return;
  }
  auto env = world.cgi_env(
      "multipart/related; type=\"text/xml\"; start=\"<soap@kavo>\"; "
      "boundary=\"" +
      boundary + "\"");
  env["CONTENT_LENGTH"] = std::to_string(head.size() + kSize + tail.size());
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto start = Clock::now();
  Child c;
  c.pid = spawn({ASKGATE_PATH}, env, in);
  close(in);
  finish(c);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  unlink(path.c_str());
  printf(
      "1 GiB attachment: exit %d, %.1f s (%.0f MiB/s), askgate peak RSS "
      "%.1f MiB (goal < 64)\n",
      WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1, seconds, 1024 / seconds,
      c.usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char **argv) {
  World world;
  world.start_directory({"127.0.0.2"});
  startup(world);
  if (argc < 2 || strcmp(argv[1], "--no-large") != 0) large_attachment(world);
  return 0;
}
