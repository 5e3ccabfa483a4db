// A 1 GiB attachment from the SwA sender to the SwA receiver over CHI on a
// socketpair, against a floor run in the same process: the same bytes
// copied over a socketpair and hashed once with SHA-512.  Goals: the peak
// resident size of the process stays under 64 MiB, and the ratio
// (floor time / SwA time) is at least 0.7.  The document is generated on
// the fly, so nothing but the code under test holds memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxylib/soap/swa_received.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/bio_dlsocket.h"

namespace {

constexpr size_t kAttachment = size_t(1) << 30;
constexpr size_t kFeed = 64 * 1024;  // bytes per chunk fed to the sender
constexpr char kBoundary[] = "MIMEBoundary_bench_6a1f";

const char kSoap[] =
    "<?xml version='1.0' encoding='utf-8'?>"
    "<soap-env:Envelope "
    "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap-env:Header><ns0:consumer "
    "xmlns:ns0=\"http://tuvan.example.org/xsd/tuvan.xsd\">demo</ns0:consumer>"
    "<ns1:producer xmlns:ns1=\"http://tuvan.example.org/xsd/tuvan.xsd\">demo"
    "</ns1:producer><ns2:userId "
    "xmlns:ns2=\"http://tuvan.example.org/xsd/tuvan.xsd\">EE37702211234"
    "</ns2:userId><ns3:id xmlns:ns3=\"http://tuvan.example.org/xsd/"
    "tuvan.xsd\">q-3</ns3:id><ns4:service "
    "xmlns:ns4=\"http://tuvan.example.org/xsd/tuvan.xsd\">demo.lookup.v1"
    "</ns4:service></soap-env:Header><soap-env:Body><ns0:lookup "
    "xmlns:ns0=\"http://demo.example.org/producer\"><request><code>1"
    "</code></request></ns0:lookup></soap-env:Body></soap-env:Envelope>";

// The attachment is one pseudo-random block sent over and over, so that
// making the bytes costs neither side anything; no "-" occurs in it, so
// no delimiter can.
const std::vector<char> &block() {
  static const std::vector<char> b = [] {
    std::vector<char> out(size_t(1) << 20);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (char &c : out) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = char(x) == '-' ? '+' : char(x);
    }
    return out;
  }();
  return b;
}

const char *slice(size_t sent) {
  return block().data() + sent % block().size();
}

std::string head() {
  return std::string("--") + kBoundary +
         "\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n" + kSoap +
         "\r\n--" + kBoundary +
         "\r\nContent-Type: application/octet-stream\r\n"
         "Content-Transfer-Encoding: binary\r\n\r\n";
}

std::string tail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

CHI *make_chi(int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  BIO *filter = BIO_new(BIO_s_dlsocket());
  BIO_set_dlsocket_deadline(filter, 3600);
  BIO_set_dlsocket_timeout(filter, 600);
  return CHI_init(BIO_push(filter, BIO_new_socket(fd, BIO_CLOSE)));
}

EVP_PKEY *key() {
  static EVP_PKEY *k = EVP_RSA_gen(2048);
  return k;
}

X509 *cert() {
  static X509 *c = [] {
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key());
    X509_sign(x, key(), EVP_sha256());
    return x;
  }();
  return c;
}

void send(CHI *chi, int nid) {
  std::string content_type =
      std::string("multipart/related; type=\"text/xml\"; boundary=\"") +
      kBoundary + "\"";
  SWAS *s = SWAS_new(content_type.c_str(), chi, nid);
  std::string h = head(), t = tail();
  if (!s || !SWAS_addData(s, h.data(), h.size())) abort();
  for (size_t sent = 0; sent < kAttachment; sent += kFeed)
    if (!SWAS_addData(s, slice(sent), kFeed)) abort();
  if (!SWAS_addData(s, t.data(), t.size()) || !SWAS_finishData(s)) abort();
  SIGM *sm = SWAS_getSignedMessage(s);
  unsigned char *der = nullptr;
  int len = 0;
  if (!SIGM_sign(sm, key(), cert(), EVP_sha1()) ||
      (len = SIGM_writeToDER(sm, &der)) <= 0 ||
      CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der, len) < 0)
    abort();
  OPENSSL_free(der);
  SWAS_free(s);
}

double swa_seconds(int nid) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  CHI *client = make_chi(sv[0]), *server = make_chi(sv[1]);
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] { send(client, nid); });
  unsigned int code = 0;
  unsigned char *first = nullptr;
  size_t len = 0;
  if (CHI_readCode(server, &code) < 0 ||
      !SWAR_readFirstMessage(server, &first, &len))
    abort();
  SWAR *r = SWAR_new(first, len, server, 0);
  sender.join();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (r == nullptr) abort();
  OPENSSL_free(first);
  SWAR_free(r);
  CHI_free(client);
  CHI_free(server);
  return seconds;
}

double floor_seconds() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < kAttachment; sent += kFeed) {
      const char *chunk = slice(sent);
      for (size_t off = 0; off < kFeed;) {
        ssize_t n = write(sv[0], chunk + off, kFeed - off);
        if (n <= 0) abort();
        off += size_t(n);
      }
    }
    close(sv[0]);
  });
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
  std::vector<char> buf(kFeed);
  for (ssize_t n; (n = read(sv[1], buf.data(), buf.size())) > 0;)
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
  unsigned char md[EVP_MAX_MD_SIZE];
  EVP_DigestFinal_ex(ctx, md, nullptr);
  writer.join();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EVP_MD_CTX_free(ctx);
  close(sv[1]);
  return seconds;
}

double peak_rss_mib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

void report(benchmark::State &state, double floor, double swa) {
  state.SetIterationTime(swa);
  state.counters["MiB_per_s"] = double(kAttachment >> 20) / swa;
  state.counters["floor_MiB_per_s"] = double(kAttachment >> 20) / floor;
  state.counters["ratio"] = floor / swa;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_SwaAttachment(benchmark::State &state) {
  int nid = int(state.range(0));
  key();
  cert();
  block();
  for (auto _ : state) {
    double floor = floor_seconds();
    double swa = swa_seconds(nid);
    report(state, floor, swa);
  }
  state.SetLabel(nid == NID_sha1 ? "sha1 digests" : "sha512 digests");
}

BENCHMARK(BM_SwaAttachment)
    ->Arg(NID_sha1)
    ->Arg(NID_sha512)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
