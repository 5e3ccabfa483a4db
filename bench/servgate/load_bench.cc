// servgate under load, faults and a long run, on the daemon's test harness
// (private namespaces, chaind with the secure log, the scripted adapter):
//
//   sg_load_bench throughput [QUERIES_PER_ROUND]
//       servgate's queries/s, p50 and p99 at N = 1, 16, 64 consumers, with
//       a full handshake per query and with resumed sessions (as askgate's
//       session files make the road's queries), and the same for nginx as
//       a TLS reverse proxy with client certificates in front of the same
//       adapter (the floor: TLS and proxying, no signing, no logging), and
//       a direct adapter call.  Alternated in rounds (BENCH_ROUNDS, default
//       3); medians, and the servgate/nginx ratios as median [min..max].
//   sg_load_bench fairness [SECONDS]
//       one client address (127.0.0.2) floods; the other clients' p99
//       unloaded and under the flood, and their failures.
//   sg_load_bench soak [QUERIES [SECONDS [CLIENTS]]]
//       QUERIES queries by CLIENTS consumers (default 64), full handshakes
//       (or as many as fit in SECONDS); the daemon's RSS, anonymous RSS,
//       threads and descriptors every 10,000.  Run it with and without
//       MALLOC_ARENA_MAX (servgate inherits the environment) to tell the
//       allocator's arenas from a leak.
//   sg_load_bench kill [SECONDS]
//       SIGKILL servgate under 16 consumers, restart it: every answered
//       query is in the log, the chain verifies, the next queries succeed.
//
// Every loop is bounded in count and time; all load stays on loopback in
// the harness's own namespaces.  Prints "key value" result lines that
// bench/servgate/run-load gathers into its table.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/servgate/measure.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "proxylib/security/securelog.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/ssl_utils.h"
#include "tests/proxylib/transport/tls_pki.h"
#include "tests/servgate/daemon_harness.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::bench::Clock;
using kavo::test::servgate::Daemon;
using kavo::test::servgate::Query;
using namespace std::chrono_literals;

constexpr int kServgatePort = 5555;
constexpr int kNginxSameCipherPort = 8443;
constexpr int kNginxDefaultPort = 8444;

using kavo::bench::load_average;
using kavo::bench::ms_since;
using kavo::bench::open_fds;
using kavo::bench::percentile;
using kavo::bench::rss_kb;
using kavo::bench::status_kb;

void result(const std::string &key, const std::string &value) {
  std::printf("RESULT %s %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

std::string fmt(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// A TCP connection to 127.0.0.1:port from the source address src.
int connect_from(const char *src, int port, int timeout_s = 30) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in s = {};
  s.sin_family = AF_INET;
  inet_pton(AF_INET, src, &s.sin_addr);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv = {timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

VerifyHook g_accept_hook = {nullptr, nullptr};
std::atomic<long> g_resumed{0};  // handshakes that resumed a session

// A session kept between queries as askgate keeps it: as DER, in a file of
// its own.  Keeping the SSL_SESSION object itself would not do: freeing a
// connection that did not send close_notify (the server ends the exchange)
// marks its session not resumable, and the next handshake would be full.
struct KeptSession {
  std::string der;
  kavo::SslSessionPtr load() const {
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(der.data());
    return kavo::SslSessionPtr(
        der.empty()
            ? nullptr
            : d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size())));
  }
  void keep(SSL_SESSION *session) {
    int n = session ? i2d_SSL_SESSION(session, nullptr) : 0;
    der.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    if (n > 0) i2d_SSL_SESSION(session, &p);
  }
};

// One signed query to servgate as the harness's consumer does it, but from
// the source address src: the first answer code, or -1.
// With session, the connection resumes *session when there is one (a full
// handshake otherwise) and keeps the session it ends with there, as
// askgate keeps its session files.
int chi_ask(const char *src, X509 *cert, EVP_PKEY *key,
            const std::string &producer, const std::string &der,
            int timeout_s = 60, KeptSession *session = nullptr) {
  int fd = connect_from(src, kServgatePort, timeout_s);
  if (fd < 0) return -1;
  std::string padded = producer;
  padded.resize(100, '\0');
  unsigned char byte = 1;
  if (write(fd, padded.data(), padded.size()) != 100 ||
      read(fd, &byte, 1) != 1 || byte != 0) {
    close(fd);
    return -1;
  }
  kavo::SslCtxPtr ctx(UTIL_createClientSSL(cert, key, 0));
  if (!ctx) {
    close(fd);
    return -1;
  }
  SSL_CTX_set_app_data(ctx.get(), &g_accept_hook);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  BIO *socket_bio = BIO_new_socket(fd, BIO_CLOSE);
  BIO *ssl_bio = UTIL_createSSLBIO(ctx.get(), socket_bio, 1);
  SSL *ssl = nullptr;
  if (BIO *b = BIO_find_type(ssl_bio, BIO_TYPE_SSL)) BIO_get_ssl(b, &ssl);
  kavo::SslSessionPtr offered(session ? session->load() : nullptr);
  if (offered && ssl && UTIL_restoreSessionCipher(ssl, offered.get()))
    SSL_set_session(ssl, offered.get());
  BIO *dl = BIO_new(BIO_s_dlsocket());
  BIO_set_dlsocket_deadline(dl, timeout_s);
  BIO_set_dlsocket_timeout(dl, timeout_s);
  BIO_push(dl, ssl_bio);
  CHI *chi = CHI_init(dl);
  int first = -1;
  bool sent = CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(),
                        static_cast<long>(der.size())) >= 0 &&
              (CHI_getProtocolVersion(chi) < 3 ||
               CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0) >= 0);
  while (sent) {
    unsigned int code = 0;
    if (CHI_readCode(chi, &code) < 0) break;
    unsigned char *data = nullptr;
    size_t length = 0;
    if (CHI_readBody(chi, &data, &length) < 0) break;
    OPENSSL_free(data);
    if (first < 0) first = static_cast<int>(code);
  }
  // The first few failures' own account, for a report.
  static std::atomic<int> explained{0};
  if (first < 0 && getenv("SG_LOAD_EXPLAIN") && explained.fetch_add(1) < 3) {
    std::fprintf(stderr, "query without answer (errno %d, sent %d):\n", errno,
                 sent);
    ERR_print_errors_fp(stderr);
  }
  ERR_clear_error();
  if (session && ssl && first >= 0) {
    if (SSL_session_reused(ssl)) ++g_resumed;
    session->keep(SSL_get_session(ssl));
  }
  CHI_free(chi);
  return first;
}

// ---------------------------------------------------------------- nginx

struct Nginx {
  pid_t pid = -1;
  std::string prefix;
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status;
      UTIL_waitChild(pid, 10, &status);
    }
  }
};

// nginx in front of the adapter, in the namespaces the harness made: one
// server with servgate's own cipher (TLS 1.2 DHE-RSA-AES256-GCM-SHA384),
// one with nginx's defaults (TLS 1.3), both requiring a client certificate
// from the test CA.  Workers: one per core, as servgate may use all cores.
bool start_nginx(Daemon &daemon, Nginx &nginx) {
  std::string d = daemon.dir() + "/nginx";
  nginx.prefix = d;
  if (system(("mkdir -p " + d + "/logs " + d + "/tmp").c_str()) != 0)
    return false;
  auto &pki = kavo::test::TestPki::get();
  kavo::test::CertPtr server = pki.issue("proxy.test");
  kavo::test::write_file(d + "/server.pem",
                         kavo::test::pki::pem_of(server.get()) +
                             kavo::test::pki::pem_of(pki.ca()));
  kavo::test::write_file(d + "/server.key",
                         kavo::test::pki::pem_of(pki.org_key()));
  kavo::test::write_file(d + "/ca.pem", kavo::test::pki::pem_of(pki.ca()));
  if (system(("openssl genpkey -genparam -algorithm DH -pkeyopt "
              "group:ffdhe2048 -out " +
              d + "/dh.pem 2>/dev/null")
                 .c_str()) != 0)
    return false;
  std::string adapter = "127.0.0.1:" + std::to_string(daemon.adapter_port());
  std::string common = "    ssl_certificate " + d + "/server.pem;\n" +
                       "    ssl_certificate_key " + d + "/server.key;\n" +
                       "    ssl_client_certificate " + d + "/ca.pem;\n" +
                       "    ssl_verify_client on;\n" +
                       "    ssl_session_cache shared:tls:10m;\n" +
                       "    location / { proxy_pass http://adapter; }\n";
  std::string conf =
      "user root;\nworker_processes auto;\ndaemon off;\n"
      "pid " +
      d + "/nginx.pid;\nerror_log " + d +
      "/logs/error.log warn;\n"
      "events { worker_connections 4096; }\n"
      "http {\n  access_log off;\n"
      "  client_body_temp_path " +
      d + "/tmp/body;\n  proxy_temp_path " + d +
      "/tmp/proxy;\n"
      "  upstream adapter { server " +
      adapter +
      "; }\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(kNginxSameCipherPort) +
      " ssl;\n    ssl_protocols TLSv1.2;\n"
      "    ssl_ciphers DHE-RSA-AES256-GCM-SHA384;\n    ssl_dhparam " +
      d + "/dh.pem;\n" + common +
      "  }\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(kNginxDefaultPort) + " ssl;\n" + common + "  }\n}\n";
  kavo::test::write_file(d + "/nginx.conf", conf);
  std::vector<const char *> argv = {
      "/usr/sbin/nginx",           "-p",   d.c_str(), "-c",
      (d + "/nginx.conf").c_str(), nullptr};
  std::string conf_path = d + "/nginx.conf";
  argv[4] = conf_path.c_str();
  UTIL_CHILD_FDS fds = {-1, -1, -1};
  nginx.pid = UTIL_spawn(argv.data(), nullptr, &fds);
  if (nginx.pid < 0) return false;
  for (int i = 0; i < 250; ++i) {
    int fd = connect_from("127.0.0.1", kNginxDefaultPort, 5);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct HttpsClient {
  kavo::SslCtxPtr ctx;
  bool resume = false;
  SSL_SESSION *session = nullptr;
  ~HttpsClient() { SSL_SESSION_free(session); }
};

kavo::SslCtxPtr https_ctx(X509 *cert, EVP_PKEY *key, bool same_cipher) {
  kavo::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()),
                      kavo::test::TestPki::get().ca());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (same_cipher) {
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx.get(), "DHE-RSA-AES256-GCM-SHA384");
  }
  return ctx;
}

// One POST of xml over a new TLS connection: true on a 200 answer.
bool https_post(HttpsClient &c, int port, const std::string &xml) {
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return false;
  SSL *ssl = SSL_new(c.ctx.get());
  SSL_set_fd(ssl, fd);
  if (c.resume && c.session) SSL_set_session(ssl, c.session);
  bool ok = false;
  if (SSL_connect(ssl) == 1) {
    std::string request =
        "POST /cgi-bin/adapter HTTP/1.0\r\nHost: p1\r\nContent-Type: "
        "text/xml\r\nSOAPAction: \"\"\r\nContent-Length: " +
        std::to_string(xml.size()) + "\r\n\r\n" + xml;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      std::string answer;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, n);
      ok = answer.rfind("HTTP/1.1 200", 0) == 0 ||
           answer.rfind("HTTP/1.0 200", 0) == 0;
    }
    if (c.resume) {
      if (SSL_session_reused(ssl)) ++g_resumed;
      SSL_SESSION_free(c.session);
      c.session = SSL_get1_session(ssl);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
  ERR_clear_error();
  return ok;
}

// One POST straight to the adapter over plain HTTP.
bool direct_post(int port, const std::string &xml) {
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return false;
  std::string request =
      "POST /cgi-bin/adapter HTTP/1.0\r\nContent-Type: "
      "text/xml\r\nContent-Length: " +
      std::to_string(xml.size()) + "\r\n\r\n" + xml;
  bool ok = write(fd, request.data(), request.size()) > 0;
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
  close(fd);
  return ok && answer.find(" 200 ") != std::string::npos;
}

// ---------------------------------------------------------------- rounds

struct Round {
  size_t queries = 0;
  int failed = 0;
  double qps = 0, p50 = 0, p99 = 0, max = 0;
  int over_1s = 0;  // a lost SYN or packet costs 1 s or more
};

// n threads share count calls of one(thread index, call index) -> ok.
template <class F>
Round run_round(int n, int count, F one, double max_seconds = 300) {
  std::vector<std::vector<double>> latencies(n);
  std::atomic<int> failed{0}, next{0};
  auto begin = Clock::now();
  auto deadline = begin + std::chrono::duration<double>(max_seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < n; ++c)
    threads.emplace_back([&, c] {
      int i;
      while ((i = next.fetch_add(1)) < count && Clock::now() < deadline) {
        auto t = Clock::now();
        if (!one(c, i)) ++failed;
        latencies[c].push_back(ms_since(t));
      }
    });
  for (auto &t : threads) t.join();
  std::vector<double> all;
  for (auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
  Round r;
  r.queries = all.size();
  r.failed = failed;
  r.qps = all.size() / (ms_since(begin) / 1000.0);
  r.p50 = percentile(all, 0.5);
  r.p99 = percentile(all, 0.99);
  r.max = percentile(all, 1.0);
  r.over_1s = static_cast<int>(std::count_if(
      all.begin(), all.end(), [](double v) { return v >= 1000; }));
  return r;
}

void print_round(const std::string &what, int n, const Round &r) {
  std::printf("%-28s %4d %7zu %9.1f %9.2f %9.2f %6d %9.0f %5d\n", what.c_str(),
              n, r.queries, r.qps, r.p50, r.p99, r.failed, r.max, r.over_1s);
  std::fflush(stdout);
}

std::string unique_der(Daemon &daemon, const std::string &id) {
  Query q;
  q.id = id;
  return Daemon::sign(q.xml(), daemon.consumer_cert());
}

// The daemon's own account of failures, a few lines of it.
void print_daemon_errors(Daemon &daemon) {
  std::istringstream log(daemon.stderr_text());
  int shown = 0;
  for (std::string line; shown < 12 && std::getline(log, line);)
    if (line.find("RP: ") != std::string::npos ||
        line.find("TM: ") != std::string::npos ||
        line.find("Failed") != std::string::npos) {
      std::printf("  servgate: %s\n", line.c_str());
      ++shown;
    }
}

bool start_daemon(Daemon &daemon) {
  if (daemon.start()) return true;
  std::fprintf(stderr, "servgate did not start:\n%s\n",
               daemon.stderr_text().c_str());
  return false;
}

int finish(Daemon &daemon, int code) {
  int status = daemon.stop();
  auto [chain, out] = daemon.verify_chain();
  result("exit_status", std::to_string(status));
  result("log_records", std::to_string(daemon.log_records()));
  result("chain", chain == 0 ? "ok" : "FAILED");
  if (chain != 0) std::fprintf(stderr, "%s\n", out.c_str());
  return code == 0 && status == 0 && chain == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- modes

// The roads of the throughput mode: servgate and nginx (TLS 1.2 with the
// interproxy cipher) with a full handshake per query and with resumed
// sessions, nginx with its defaults, and the adapter over plain HTTP.
struct Road {
  const char *name, *key;
  enum Kind { kDirect, kServgate, kNginx } kind;
  bool resume;
  int port;
  bool same_cipher;
};

int throughput(int per_round) {
  Daemon daemon;
  if (!start_daemon(daemon)) return 1;
  Nginx nginx;
  if (!start_nginx(daemon, nginx)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::string xml = Query{}.xml();
  // Signed once: the consumer's signing is not the daemon's cost.
  std::string der = unique_der(daemon, "q-load");
  X509 *cert = daemon.consumer_cert();
  EVP_PKEY *key = daemon.key();
  int adapter = daemon.adapter_port();
  const Road roads[] = {
      {"servgate full handshakes", "servgate", Road::kServgate, false, 0, true},
      {"nginx TLS1.2 DHE full", "nginx_same", Road::kNginx, false,
       kNginxSameCipherPort, true},
      {"servgate resumed", "servgate_resumed", Road::kServgate, true, 0, true},
      {"nginx TLS1.2 DHE resumed", "nginx_same_resumed", Road::kNginx, true,
       kNginxSameCipherPort, true},
      {"nginx TLS1.3 default", "nginx_default", Road::kNginx, false,
       kNginxDefaultPort, false},
      {"adapter direct (HTTP)", "direct", Road::kDirect, false, 0, false},
  };
  constexpr size_t kRoads = std::size(roads);
  const char *env_rounds = getenv("BENCH_ROUNDS");
  int rounds = env_rounds && atoi(env_rounds) > 0 ? atoi(env_rounds) : 3;

  std::printf("%-28s %4s %7s %9s %9s %9s %6s %9s %5s\n", "road", "N", "queries",
              "q/s", "p50 ms", "p99 ms", "failed", "max ms", ">=1s");
  for (int n : {1, 16, 64}) {
    std::string N = std::to_string(n);
    std::vector<Round> by_road[kRoads];
    std::vector<double> resume_ratio[kRoads];
    // Every round runs every road, the order rotated so that no road
    // always runs first on a cooler machine.
    for (int r = 0; r < rounds; ++r)
      for (size_t k = 0; k < kRoads; ++k) {
        const Road &road = roads[(k + r) % kRoads];
        std::vector<HttpsClient> https(n);
        std::vector<KeptSession> sessions(n);
        for (auto &c : https) {
          c.ctx = https_ctx(cert, key, road.same_cipher);
          c.resume = road.resume;
        }
        Round got = run_round(n, per_round, [&](int c, int) {
          switch (road.kind) {
            case Road::kDirect:
              return direct_post(adapter, xml);
            case Road::kServgate:
              return chi_ask("127.0.0.1", cert, key, "p1", der, 60,
                             road.resume ? &sessions[c] : nullptr) == 0;
            default:
              return https_post(https[c], road.port, xml);
          }
        });
        print_round(road.name, n, got);
        // Each client's first query is a full handshake.
        long resumed = g_resumed.exchange(0);
        if (road.resume) {
          double ratio = got.queries > static_cast<size_t>(n)
                             ? double(resumed) / double(got.queries - n)
                             : 0;
          std::printf(
              "  resumed %ld of %zu after each client's first (%.3f)\n",
              resumed,
              got.queries > static_cast<size_t>(n) ? got.queries - n : 0,
              ratio);
          resume_ratio[(k + r) % kRoads].push_back(ratio);
        }
        by_road[(k + r) % kRoads].push_back(got);
      }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    for (size_t k = 0; k < kRoads; ++k) {
      std::vector<double> qps, p50, p99;
      int failed = 0;
      for (const Round &r : by_road[k]) {
        qps.push_back(r.qps);
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        failed += r.failed;
      }
      std::string key_name = roads[k].key;
      result(key_name + "_qps_" + N, fmt(med(qps), 1));
      result(key_name + "_p50_ms_" + N, fmt(med(p50)));
      result(key_name + "_p99_ms_" + N, fmt(med(p99)));
      result(key_name + "_failed_" + N, std::to_string(failed));
      if (!resume_ratio[k].empty())
        result(key_name + "_resume_ratio_" + N,
               fmt(*std::min_element(resume_ratio[k].begin(),
                                     resume_ratio[k].end()),
                   3));
      if (roads[k].kind == Road::kDirect && n == 1) {
        result("direct_p50_ms", fmt(med(p50)));
        result("direct_p99_ms", fmt(med(p99)));
      }
    }
    // servgate against nginx with the same handshakes, round by round.
    for (auto [sg, ng, key_name] :
         {std::tuple{0, 1, "ratio_nginx_same_"},
          std::tuple{2, 3, "ratio_nginx_same_resumed_"}}) {
      std::vector<double> ratio;
      for (int r = 0; r < rounds; ++r)
        if (by_road[ng][r].qps > 0)
          ratio.push_back(by_road[sg][r].qps / by_road[ng][r].qps);
      if (ratio.empty()) continue;
      auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
      result(key_name + N, fmt(med(ratio), 3) + " [" + fmt(*lo, 3) + ".." +
                               fmt(*hi, 3) + "]");
    }
    result("servgate_rss_kb_" + N, std::to_string(rss_kb(daemon.pid())));
    result("servgate_fds_" + N, std::to_string(open_fds(daemon.pid())));
  }
  return finish(daemon, 0);
}

int fairness(double seconds) {
  Daemon daemon;
  // Each of the two addresses its own queue; c2 (127.0.0.2 in the
  // directory) may ask too, so that its flood is served work, not faults.
  {
    kavo::KTreePtr t(KTREE_new(daemon.tree().root().c_str()));
    KTREE_writeString(t.get(), "proxy/producers/antidos_list",
                      "127.0.0.1\n127.0.0.2\n");
  }
  daemon.tree().set("p1", "acl", "c1 p1.echo\nc2 p1.echo\n");
  if (!start_daemon(daemon)) return 1;
  X509 *c1 = daemon.consumer_cert();
  X509 *c2 = daemon.other_cert("c2");
  EVP_PKEY *key = daemon.key();
  std::string der1 = unique_der(daemon, "q-victim");
  Query flood_query;
  flood_query.consumer = "c2";
  flood_query.id = "q-flood";
  std::string der2 = Daemon::sign(flood_query.xml(), c2);

  constexpr int kVictims = 4;
  constexpr int kVictimQueries = 400;
  auto victim = [&](int, int) {
    return chi_ask("127.0.0.1", c1, key, "p1", der1) == 0;
  };
  // The daemon's capacity: as many consumers as the flood will use.
  constexpr int kFlooders = 128;
  Round capacity = run_round(kFlooders, 3000, [&](int, int) {
    return chi_ask("127.0.0.2", c2, key, "p1", der2) == 0;
  });
  Round quiet = run_round(kVictims, kVictimQueries, victim);
  std::printf("%-28s %4s %7s %9s %9s %9s %6s %9s %5s\n", "phase", "N",
              "queries", "q/s", "p50 ms", "p99 ms", "failed", "max ms", ">=1s");
  print_round("capacity (127.0.0.2)", kFlooders, capacity);
  print_round("others unloaded", kVictims, quiet);

  // The flood from 127.0.0.2, 10x the capacity just measured: kFlooders
  // threads ask whole signed queries (giving up after 2 s), and one thread
  // opens connections at the rest of the rate, sends the preamble and
  // holds each for 2 s without a handshake, as a client that opens more
  // connections than it can use does.
  std::atomic<bool> stop{false};
  std::atomic<long> offered{0}, served{0}, refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlooders; ++i)
    flood.emplace_back([&] {
      while (!stop) {
        ++offered;
        if (chi_ask("127.0.0.2", c2, key, "p1", der2, 2) == 0) ++served;
      }
    });
  flood.emplace_back([&] {
    double rate = 10 * capacity.qps;
    std::deque<std::pair<Clock::time_point, int>> held;
    auto begin = Clock::now();
    long opened = 0;
    std::string padded = "p1";
    padded.resize(100, '\0');
    while (!stop) {
      auto now = Clock::now();
      while (!held.empty() && now - held.front().first > 2s) {
        close(held.front().second);
        held.pop_front();
      }
      if (opened >= rate * ms_since(begin) / 1000.0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++opened;
      ++offered;
      int fd = connect_from("127.0.0.2", kServgatePort, 2);
      if (fd < 0 || write(fd, padded.data(), padded.size()) != 100) {
        ++refused;
        if (fd >= 0) close(fd);
        continue;
      }
      held.emplace_back(Clock::now(), fd);
    }
    for (auto &h : held) close(h.second);
  });
  std::this_thread::sleep_for(2s);
  auto begin = Clock::now();
  Round loaded = run_round(kVictims, kVictimQueries, victim, seconds);
  double flood_seconds = ms_since(begin) / 1000.0;
  long offered_in = offered, served_in = served;
  stop = true;
  for (auto &t : flood) t.join();
  print_round("others under flood", kVictims, loaded);
  double offered_rate = offered_in / (flood_seconds + 2);
  std::printf(
      "flood: %.1f connections/s offered (%.1fx capacity), %.1f/s "
      "served\n",
      offered_rate, offered_rate / capacity.qps,
      served_in / (flood_seconds + 2));
  result("capacity_qps", fmt(capacity.qps, 1));
  result("flood_offered_per_s", fmt(offered_rate, 1));
  result("flood_x_capacity", fmt(offered_rate / capacity.qps, 1));
  result("unloaded_p99_ms", fmt(quiet.p99));
  result("loaded_p99_ms", fmt(loaded.p99));
  result("p99_ratio", fmt(loaded.p99 / quiet.p99));
  result("others_failed", std::to_string(loaded.failed + quiet.failed));
  return finish(daemon, loaded.failed == 0 ? 0 : 1);
}

int soak(int total, double seconds, int clients) {
  Daemon daemon;
  if (!start_daemon(daemon)) return 1;
  std::string der = unique_der(daemon, "q-soak");
  X509 *cert = daemon.consumer_cert();
  EVP_PKEY *key = daemon.key();
  const char *arenas = getenv("MALLOC_ARENA_MAX");
  std::printf("%d consumers, MALLOC_ARENA_MAX %s\n", clients,
              arenas ? arenas : "unset");
  result("soak_clients", std::to_string(clients));
  result("soak_arena_max", arenas ? arenas : "unset");
  std::printf("%8s %9s %9s %9s %6s %8s %8s %7s %5s %s\n", "queries", "q/s",
              "p50 ms", "p99 ms", "failed", "RSS kB", "anon kB", "threads",
              "fds", "load");
  auto begin = Clock::now();
  int done = 0, failed = 0;
  double worst_p99 = 0;
  std::mutex lock;
  std::map<int, int> failures;  // first answer code (-1: none) -> count
  while (done < total) {
    double left = seconds - ms_since(begin) / 1000.0;
    if (left <= 0) break;
    Round r = run_round(
        clients, std::min(10000, total - done),
        [&](int, int) {
          int code = chi_ask("127.0.0.1", cert, key, "p1", der);
          if (code != 0) {
            std::lock_guard<std::mutex> g(lock);
            ++failures[code];
          }
          return code == 0;
        },
        left);
    done += static_cast<int>(r.queries);
    failed += r.failed;
    worst_p99 = std::max(worst_p99, r.p99);
    long rss = rss_kb(daemon.pid());
    long anon = status_kb(daemon.pid(), "RssAnon:");
    long threads = status_kb(daemon.pid(), "Threads:");
    int fds = open_fds(daemon.pid());
    std::printf("%8d %9.1f %9.2f %9.2f %6d %8ld %8ld %7ld %5d %s\n", done,
                r.qps, r.p50, r.p99, failed, rss, anon, threads, fds,
                load_average().c_str());
    std::fflush(stdout);
    result("rss_kb_at_" + std::to_string(done), std::to_string(rss));
    result("anon_kb_at_" + std::to_string(done), std::to_string(anon));
    result("fds_at_" + std::to_string(done), std::to_string(fds));
  }
  for (const auto &[code, count] : failures)
    std::printf("failed with first code %d: %d\n", code, count);
  print_daemon_errors(daemon);
  result("soak_queries", std::to_string(done));
  result("soak_failed", std::to_string(failed));
  result("soak_p99_ms", fmt(worst_p99));
  result("soak_seconds", fmt(ms_since(begin) / 1000.0, 0));
  return finish(daemon, failed == 0 ? 0 : 1);
}

// The values of the daemon's SysV semaphore sets (configuration tree lock,
// log rotation lock, master password slot), "-" for a set that does not
// exist: a lock left taken by a killed holder shows as a value below its
// free value.
std::string semaphores(Daemon &daemon) {
  std::pair<std::string, int> sets[] = {
      {daemon.tree().root(), KTREE_LOCK_PROJECT},
      {daemon.top() + "/var/log", SLOG_ROTATE_LOCK_PROJECT},
      {daemon.top(), GLOBALSTRING_SEM_PROJECT}};
  std::string out;
  for (const auto &[path, project] : sets) {
    if (!out.empty()) out += ",";
    key_t key = ftok(path.c_str(), project);
    int id = key == -1 ? -1 : semget(key, 0, 0);
    semid_ds ds = {};
    if (id < 0 || semctl(id, 0, IPC_STAT, &ds) != 0) {
      out += "-";
      continue;
    }
    for (unsigned long i = 0; i < ds.sem_nsems; ++i)
      out += (i ? "/" : "") + std::to_string(semctl(id, i, GETVAL));
  }
  return out;
}

int kill_under_load(double seconds) {
  Daemon daemon;
  if (!start_daemon(daemon)) return 1;
  X509 *cert = daemon.consumer_cert();
  EVP_PKEY *key = daemon.key();
  std::mutex lock;
  std::set<std::string> answered;
  std::atomic<bool> stop{false};
  std::atomic<int> counter{0}, errors{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      while (!stop) {
        std::string id = "q-kill-" + std::to_string(c) + "-" +
                         std::to_string(counter.fetch_add(1));
        if (chi_ask("127.0.0.1", cert, key, "p1", unique_der(daemon, id), 20) ==
            0) {
          std::lock_guard<std::mutex> g(lock);
          answered.insert(id);
        } else {
          ++errors;
        }
      }
    });
  auto count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return answered.size();
  };
  auto wait_for = [&](size_t n) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (count() < n && Clock::now() < end) std::this_thread::sleep_for(50ms);
    return count() >= n;
  };
  bool ok = wait_for(2000);
  std::string sems_before = semaphores(daemon);
  size_t before_kill = count();
  int killed = daemon.stop(SIGKILL);
  std::string sems_killed = semaphores(daemon);
  std::this_thread::sleep_for(1s);
  bool restarted = start_daemon(daemon);
  auto restart_time = Clock::now();
  ok = ok && restarted && wait_for(before_kill + 2000);
  double after_s = ms_since(restart_time) / 1000.0;
  stop = true;
  for (auto &t : clients) t.join();
  int after =
      chi_ask("127.0.0.1", cert, key, "p1", unique_der(daemon, "q-after-kill"));
  int status = daemon.stop();
  // Every answered query's id in some logged message.
  auto [rc, out] = kavo::test::servgate::run_command(
      {"/usr/bin/python3",
       kavo::test::source_dir() + "/tests/chaind/verify_chain.py", "--messages",
       daemon.top() + "/var/log/chainbook"});
  std::vector<std::string> logged;
  std::istringstream lines(out);
  for (std::string line; lines >> line;) {
    unsigned char *raw = nullptr;
    std::vector<unsigned char> buf(line.size());
    int n = EVP_DecodeBlock(
        buf.data(), reinterpret_cast<const unsigned char *>(line.data()),
        static_cast<int>(line.size()));
    (void)raw;
    if (n > 0) logged.emplace_back(reinterpret_cast<char *>(buf.data()), n);
  }
  int missing = 0;
  for (const auto &id : answered) {
    bool found = false;
    for (const auto &m : logged)
      if (m.find(id + "<") != std::string::npos) {
        found = true;
        break;
      }
    if (!found) {
      if (missing < 5) std::fprintf(stderr, "not logged: %s\n", id.c_str());
      ++missing;
    }
  }
  auto [chain, why] = daemon.verify_chain();
  std::string sems_after = semaphores(daemon);
  std::printf(
      "answered %zu (%zu before the kill), unanswered %d, killed "
      "status %d, %zu records with messages, missing %d, chain %s, "
      "query after restart code %d, SysV semaphores (tree lock, rotation "
      "lock, password slot) under load %s, after the kill %s, at "
      "the end %s, "
      "2000 answers after restart in %.1f s\n",
      answered.size(), before_kill, errors.load(), killed, logged.size(),
      missing, chain == 0 ? "ok" : "FAILED", after, sems_before.c_str(),
      sems_killed.c_str(), sems_after.c_str(), after_s);
  result("kill_answered", std::to_string(answered.size()));
  result("kill_before", std::to_string(before_kill));
  result("kill_missing", std::to_string(missing));
  result("kill_chain", chain == 0 ? "ok" : "FAILED");
  result("kill_after_code", std::to_string(after));
  result("kill_verify_rc", std::to_string(rc));
  result("kill_semaphores",
         sems_before + " -> " + sems_killed + " -> " + sems_after);
  if (chain != 0) std::fprintf(stderr, "%s\n", why.c_str());
  return ok && missing == 0 && chain == 0 && after == 0 && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // The flood holds a few thousand connections.
  rlimit files = {};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::string mode = argc > 1 ? argv[1] : "throughput";
  auto arg = [&](int i, double fallback) {
    return argc > i ? std::atof(argv[i]) : fallback;
  };
  if (mode == "throughput") return throughput(static_cast<int>(arg(2, 1280)));
  if (mode == "fairness") return fairness(arg(2, 120));
  if (mode == "soak")
    return soak(static_cast<int>(arg(2, 100000)), arg(3, 1800),
                static_cast<int>(arg(4, 64)));
  if (mode == "kill") return kill_under_load(arg(2, 120));
  std::fprintf(stderr,
               "usage: sg_load_bench throughput|fairness|soak|kill [...]\n");
  return 2;
}
