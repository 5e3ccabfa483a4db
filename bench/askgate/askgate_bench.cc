// askgate is started once per query, so its start-up is part of every
// query's latency and CPU.  Rounds alternate each case with its floor (see
// bench/common/rounds.h); every run of a case starts its programs afresh.
//
// 1. startup: exec to the first byte askgate sends to the producer's
//    address (its preamble), against startup_floor, a program that only
//    loads OpenSSL, reads a PEM key and certificate, connects to the same
//    address and sends one byte.  The caller is checked by its client
//    certificate (peertype "https"), as behind the web server.  Goal:
//    askgate's CPU per start at most twice the floor's.
// 2. query: one whole query, exec to exit (answered by producer_peer.py,
//    logged by chaind; the session resumed, as on the road), against
//    cgi_floor, a CGI that does the work every query needs (decrypts the
//    stored key, signs and verifies, reads the request, answers) with the
//    same environment and request.  Goal: askgate's CPU per query at most
//    1.3 times the floor's.
//    With KAVO_FLOOR_WAITS=N and/or KAVO_FLOOR_PAGES=N in the bench's
//    environment (default off), the floor also makes N blocking round trips
//    to a UDP echo in the bench (its CPU not counted) and touches N fresh
//    pages (KAVO_FLOOR_ECHO_DELAY_MS=M: the echo answers after M ms, as
//    askgate's peers take their time), and two more comparisons run: askgate
//    against that busier floor, and the busier floor against the plain one.  It
//    tests whether askgate's waits for its peers and its page faults explain
//    CPU that its instruction count does not.
// 3. With --against OTHER_ASKGATE: both cases again with that askgate
//    binary as the floor (A/B of two builds, e.g. before and after a
//    change; copy the older binary aside first).
// 4. A 1 GiB attachment through askgate to a producer peer: askgate's peak
//    resident size (goal under 64 MiB) and the throughput.
//
// 5. With --profile PREFIX: instead of the above, one whole query of
//    askgate (and of the --against binary, and one run of cgi_floor) under
//    callgrind, written to PREFIX.askgate.full and .resumed (first query,
//    full handshake; next query, resumed session), PREFIX.against.resumed
//    and PREFIX.floor: instruction counts, loader included, do not swing
//    with the neighbours as times do.  --tool 'COMMAND' runs them under
//    another tool instead, "{out}" in it replaced by the output file (for
//    example --tool 'strace -f -c -o {out}' or
//    --tool 'perf stat -e page-faults,task-clock -o {out}').
//
// Runs as root inside private namespaces, like the tests.
// Usage: [KAVO_FLOOR_WAITS=N] [KAVO_FLOOR_PAGES=N]
//        [KAVO_FLOOR_ECHO_DELAY_MS=M]
//        askgate_bench [--no-large] [--against PATH] [--profile PREFIX
//                      [--tool COMMAND]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/rounds.h"
#include "core/platform.h"
#include "tests/askgate/askgate_world.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavo::bench::Goal;
using kavo::bench::Work;
using kavo::test::askgate::Query;
using kavo::test::askgate::World;
using Env = std::map<std::string, std::string>;
constexpr int kRunsPerRound = 20;

pid_t spawn(const std::vector<std::string> &args, const Env &env, int in_fd) {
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

int wait_exit(pid_t pid) {
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Milliseconds from exec to the first byte on the producer's address.
double first_byte(const std::vector<std::string> &args, const Env &env,
                  int listener, const std::string &body_file) {
  int in = open(body_file.c_str(), O_RDONLY | O_CLOEXEC);
  auto start = Clock::now();
  pid_t pid = spawn(args, env, in);
  close(in);
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  char byte;
  ssize_t n = read(conn, &byte, 1);
  auto end = Clock::now();
  close(conn);
  wait_exit(pid);
  if (n != 1) {
    fprintf(stderr, "%s sent nothing\n", args[0].c_str());
    exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// A UDP echo on 127.0.0.1 answering the busier floor's round trips from a
// thread of the bench, so its CPU is not the floor's; its port.
int start_echo(int delay_ms) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
    perror("echo");
    exit(1);
  }
  std::thread([s, delay_ms] {
    char byte;
    sockaddr_in from{};
    for (;;) {
      socklen_t from_length = sizeof from;
      if (recvfrom(s, &byte, 1, 0, reinterpret_cast<sockaddr *>(&from),
                   &from_length) != 1)
        continue;
      if (delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr *>(&from), from_length);
    }
  }).detach();
  return ntohs(a.sin_port);
}

// One whole query, exec to exit; its wall milliseconds.
double whole_query(const std::string &program, const Env &env,
                   const std::string &body_file, bool expect_answer) {
  int in = open(body_file.c_str(), O_RDONLY | O_CLOEXEC);
  auto start = Clock::now();
  pid_t pid = spawn({program}, env, in);
  close(in);
  int rc = wait_exit(pid);
  if (expect_answer && rc != 0) {
    fprintf(stderr, "%s answered with a fault (exit %d)\n", program.c_str(),
            rc);
    exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

double median_of(std::vector<double> v) { return kavo::bench::median(v); }

int listen_on(const char *address) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5555);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(s, 64) != 0) {
    perror("listen");
    exit(1);
  }
  return s;
}

struct Setup {
  Env env;
  std::string body;
  std::vector<std::string> floor;  // startup_floor and its arguments
};

// What cgi_floor reads to find the consumer's stored key and certificate.
void write_floor_setup(World &world) {
  kavo::test::write_file(world.top().file("var/floor"),
                         std::string(kavo::test::askgate::kConsumer) + "\n" +
                             kavo::test::askgate::kPassword + "\n");
}

Setup make_setup(World &world) {
  Setup s;
  std::string xml = kavo::test::askgate::request_xml(Query{});
  s.body = world.file("startup.xml");
  kavo::test::write_file(s.body, xml);
  // The caller checked by its client certificate, as behind the web server.
  world.set_peertype("https");
  world.allow_client_cert(world.consumer_cert());
  s.env = world.cgi_env();
  s.env["CONTENT_LENGTH"] = std::to_string(xml.size());
  s.env["HTTPS"] = "on";
  s.env["SSL_CLIENT_CERT"] = kavo::test::read_file(world.file("cons.pem"));
  s.floor = {FLOOR_PATH, world.file("cons.key"), world.file("cons.pem"),
             "127.0.0.2"};
  return s;
}

Work first_bytes(const std::vector<std::string> &args, const Setup &s,
                 int listener) {
  std::vector<double> ms;
  for (int i = 0; i < kRunsPerRound; ++i)
    ms.push_back(first_byte(args, s.env, listener, s.body));
  return {kRunsPerRound, median_of(ms)};
}

// A comparison judged by CPU alone, with no goal of its own: the A/B runs
// and the tests of the floor.
Goal cpu_comparison(const char *extra_name, const char *note) {
  return Goal{.by_cpu = true, .extra_name = extra_name, .note = note};
}

void startup(const Setup &s, const char *against) {
  int listener = listen_on("127.0.0.2");
  int rounds = kavo::bench::rounds_from_env(5);
  Goal goal{.min_ratio = 0.5,
            .by_cpu = true,
            .extra_name = "first byte ms",
            .note = "askgate's CPU per start at most 2x the floor's"};
  kavo::bench::compare(
      "askgate_startup", rounds,
      [&] { return first_bytes({ASKGATE_PATH}, s, listener); },
      [&] { return first_bytes(s.floor, s, listener); }, goal);
  if (against) {
    Goal ab = cpu_comparison(
        "first byte ms", "this askgate against the one given with --against");
    kavo::bench::compare(
        "askgate_startup_ab", rounds,
        [&] { return first_bytes({ASKGATE_PATH}, s, listener); },
        [&] { return first_bytes({against}, s, listener); }, ab);
  }
  close(listener);
}

// chaind, and a producer that answers every query.
void start_answering_peer(World &world) {
  Query q;
  world.start_chaind();
  world.start_peer(
      {.answers = {
           {{{0, world.signed_answer(kavo::test::askgate::response_xml(q))},
             {10, ""}}}}});
}

void queries(World &world, const Setup &s, const char *against) {
  start_answering_peer(world);
  int rounds = kavo::bench::rounds_from_env(5);
  auto run_with = [&](const std::string &program, const Env &env, bool answer) {
    std::vector<double> ms;
    for (int i = 0; i < kRunsPerRound; ++i)
      ms.push_back(whole_query(program, env, s.body, answer));
    return Work{kRunsPerRound, median_of(ms)};
  };
  auto run = [&](const std::string &program, bool answer) {
    return run_with(program, s.env, answer);
  };
  write_floor_setup(world);
  // The first query makes the session the measured ones resume.
  whole_query(ASKGATE_PATH, s.env, s.body, true);
  Goal goal{.max_cpu_ratio = 1.3,
            .by_cpu = true,
            .extra_name = "exec-to-exit ms",
            .note = "askgate's CPU per query at most 1.3x the CGI floor's"};
  kavo::bench::compare(
      "askgate_query", rounds, [&] { return run(ASKGATE_PATH, true); },
      [&] { return run(CGI_FLOOR_PATH, true); }, goal);
  const char *waits = getenv("KAVO_FLOOR_WAITS");
  const char *pages = getenv("KAVO_FLOOR_PAGES");
  if (waits || pages) {
    Env busier = s.env;
    if (waits) busier["KAVO_FLOOR_WAITS"] = waits;
    if (pages) busier["KAVO_FLOOR_PAGES"] = pages;
    const char *delay = getenv("KAVO_FLOOR_ECHO_DELAY_MS");
    busier["KAVO_FLOOR_ECHO_PORT"] =
        std::to_string(start_echo(delay ? atoi(delay) : 0));
    Goal vs_busier =
        cpu_comparison("exec-to-exit ms",
                       "askgate against the floor with the extra waits "
                       "and pages");
    kavo::bench::compare(
        "askgate_query_busier_floor", rounds,
        [&] { return run(ASKGATE_PATH, true); },
        [&] { return run_with(CGI_FLOOR_PATH, busier, true); }, vs_busier);
    Goal extras =
        cpu_comparison("exec-to-exit ms",
                       "the floor with the extra waits and pages against "
                       "the floor");
    kavo::bench::compare(
        "floor_extras", rounds,
        [&] { return run_with(CGI_FLOOR_PATH, busier, true); },
        [&] { return run(CGI_FLOOR_PATH, true); }, extras);
  }
  if (against) {
    Goal ab = cpu_comparison(
        "exec-to-exit ms", "this askgate against the one given with --against");
    kavo::bench::compare(
        "askgate_query_ab", rounds, [&] { return run(ASKGATE_PATH, true); },
        [&] { return run(against, true); }, ab);
  }
  world.stop_peer();
}

// tool split at blanks, every "{out}" in it replaced by out.
std::vector<std::string> tool_words(const std::string &tool,
                                    const std::string &out) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < tool.size()) {
    size_t end = tool.find(' ', at);
    if (end == std::string::npos) end = tool.size();
    std::string word = tool.substr(at, end - at);
    for (size_t k; (k = word.find("{out}")) != std::string::npos;)
      word.replace(k, 5, out);
    if (!word.empty()) words.push_back(word);
    at = end + 1;
  }
  return words;
}

void profile(World &world, const Setup &s, const char *against,
             const std::string &prefix, const std::string &tool) {
  start_answering_peer(world);
  auto one = [&](const std::string &program, const std::string &out) {
    std::vector<std::string> args = tool_words(tool, out);
    args.push_back(program);
    int in = open(s.body.c_str(), O_RDONLY | O_CLOEXEC);
    int rc = wait_exit(spawn(args, s.env, in));
    close(in);
    printf("%s: exit %d, profile in %s\n", program.c_str(), rc, out.c_str());
  };
  // The first query makes a full handshake and keeps the session; the
  // next one resumes it, as the road's queries mostly do.
  one(ASKGATE_PATH, prefix + ".askgate.full");
  one(ASKGATE_PATH, prefix + ".askgate.resumed");
  if (against) one(against, prefix + ".against.resumed");
  write_floor_setup(world);
  one(CGI_FLOOR_PATH, prefix + ".floor");
  world.stop_peer();
}

void large_attachment(World &world) {
  constexpr size_t kSize = size_t{1} << 30;
  Query q;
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
  pid_t pid = spawn({ASKGATE_PATH}, env, in);
  close(in);
  int status = -1;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  unlink(path.c_str());
  double rss = usage.ru_maxrss / 1024.0;
  bool met = WIFEXITED(status) && WEXITSTATUS(status) == 0 && rss < 64;
  printf(
      "1 GiB attachment: exit %d, %.1f s (%.0f MiB/s), askgate peak RSS "
      "%.1f MiB (goal < 64)\n",
      WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, 1024 / seconds,
      rss);
  // The same summary line as the rounds: no floor, the goal is absolute.
  printf(
      "RESULT|askgate_1gib|1|1|1|1|1|1|1|0|%.4g|0|0|0|%.1f|0|rss < 64 "
      "MiB|%s|%.0f MiB/s|\n",
      1024 / seconds, rss, met ? "met" : "NOT met", 1024 / seconds);
}

}  // namespace

int main(int argc, char **argv) {
  bool large = true;
  const char *against = nullptr;
  const char *profile_prefix = nullptr;
  std::string tool =
      "/usr/bin/valgrind --tool=callgrind --callgrind-out-file={out}";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-large") == 0)
      large = false;
    else if (strcmp(argv[i], "--against") == 0 && i + 1 < argc)
      against = argv[++i];
    else if (strcmp(argv[i], "--profile") == 0 && i + 1 < argc)
      profile_prefix = argv[++i];
    else if (strcmp(argv[i], "--tool") == 0 && i + 1 < argc)
      tool = argv[++i];
  }
  World world;
  world.start_directory({"127.0.0.2"});
  Setup s = make_setup(world);
  if (profile_prefix) {
    profile(world, s, against, profile_prefix, tool);
    return 0;
  }
  startup(s, against);
  queries(world, s, against);
  if (large) large_attachment(world);
  return 0;
}
