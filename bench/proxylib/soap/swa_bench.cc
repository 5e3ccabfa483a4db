// A 1 GiB attachment from the SwA sender to the SwA receiver over CHI on a
// socketpair, in rounds alternated with a floor that does the same
// necessary work plainly.  The floor's sender scans its input for the MIME
// delimiter, hashes the bytes with the digests the signed message lists
// (SHA-512, or the SHA-1 pair: over the body and over CR LF and the body)
// and sends them in chunks of CHI's size, each behind a length word.  The
// floor's receiver reads the chunks by their length words, scans them for
// the delimiter (across chunk borders too), gathers them into writes of
// 256 KiB to an anonymous temporary file in the same directory, and
// computes all three digests: the receiver learns which the signer used
// only from the signed message after the attachment.  Goals: wall-time
// ratio (floor / SwA) >= 0.7, CPU time at most 1.5 times the floor's, peak
// resident size of the process under 64 MiB.  The document is generated on
// the fly, so nothing but the code under test holds memory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/rounds.h"
#include "core/platform.h"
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

// The digests of one side: the sender's SHA-512 or SHA-1 pair, or the
// receiver's three (SHA-1, SHA-512, SHA-1 over CR LF and the body).
struct Digests {
  std::vector<EVP_MD_CTX *> ctx;
  explicit Digests(int nid) {
    if (nid == NID_sha512 || nid == NID_undef) add(EVP_sha512(), false);
    if (nid != NID_sha512) {
      add(EVP_sha1(), false);
      add(EVP_sha1(), true);
    }
  }
  void add(const EVP_MD *md, bool crlf) {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, md, nullptr);
    if (crlf) EVP_DigestUpdate(c, "\r\n", 2);
    ctx.push_back(c);
  }
  void update(const void *p, size_t n) {
    for (EVP_MD_CTX *c : ctx) EVP_DigestUpdate(c, p, n);
  }
  ~Digests() {
    unsigned char md[EVP_MAX_MD_SIZE];
    for (EVP_MD_CTX *c : ctx) {
      EVP_DigestFinal_ex(c, md, nullptr);
      EVP_MD_CTX_free(c);
    }
  }
};

// The delimiter that ends the attachment, searched for in a stream that
// arrives in pieces: the last bytes of a piece are kept so that a
// delimiter across two pieces is found too.
class DelimiterScan {
 public:
  DelimiterScan() : delimiter_(std::string("\r\n--") + kBoundary) {}
  // True when the delimiter occurs in the stream so far.
  bool feed(const char *p, size_t n) {
    std::string_view piece(p, n);
    size_t keep = delimiter_.size() - 1;
    // The border: the kept tail and the start of this piece.
    carry_.append(piece.substr(0, std::min(n, keep)));
    bool found = carry_.find(delimiter_) != std::string::npos ||
                 piece.find(delimiter_) != std::string_view::npos;
    carry_.assign(piece.substr(n > keep ? n - keep : 0));
    return found;
  }

 private:
  std::string delimiter_, carry_;
};

constexpr size_t kChiChunk = 40000;  // CHI's largest written chunk

bool write_all(int fd, const void *p, size_t n) {
  return UTIL_writeAll(fd, p, n) != 0;
}

bool read_all(int fd, void *p, size_t n) {
  auto *c = static_cast<char *>(p);
  while (n > 0) {
    ssize_t got = read(fd, c, n);
    if (got <= 0) return false;
    c += got;
    n -= size_t(got);
  }
  return true;
}

void floor_exchange(int nid) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  std::thread writer([&] {
    Digests d(nid);
    DelimiterScan scan;
    for (size_t sent = 0; sent < kAttachment; sent += kFeed) {
      const char *chunk = slice(sent);
      if (scan.feed(chunk, kFeed)) abort();
      d.update(chunk, kFeed);
      for (size_t off = 0; off < kFeed; off += kChiChunk) {
        size_t n = std::min(kChiChunk, kFeed - off);
        unsigned char word[2] = {static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n)};
        if (!write_all(sv[0], word, 2) || !write_all(sv[0], chunk + off, n))
          abort();
      }
    }
    close(sv[0]);
  });
  int file = open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file < 0) abort();
  {
    Digests d(NID_undef);
    DelimiterScan scan;
    std::vector<char> gather(256 * 1024);
    size_t filled = 0;
    unsigned char word[2];
    while (read_all(sv[1], word, 2)) {
      size_t n = size_t(word[0]) << 8 | word[1];
      if (filled + n > gather.size()) {
        if (!write_all(file, gather.data(), filled)) abort();
        filled = 0;
      }
      char *at = gather.data() + filled;
      if (!read_all(sv[1], at, n) || scan.feed(at, n)) abort();
      d.update(at, n);
      filled += n;
    }
    if (!write_all(file, gather.data(), filled)) abort();
  }
  writer.join();
  close(file);
  close(sv[1]);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  key();
  cert();
  block();
  int rounds = kavo::bench::rounds_from_env(3);
  bool all = true;
  for (int nid : {NID_sha512, NID_sha1}) {
    kavo::bench::Goal goal;
    goal.min_ratio = 0.7;
    goal.max_cpu_ratio = 1.5;
    goal.max_rss_mib = 64;
    goal.note =
        "floor: delimiter scans, CHI-sized framing, same temp file, sender's "
        "digests and the receiver's three";
    std::string name = std::string("SwA 1 GiB attachment, ") +
                       (nid == NID_sha1 ? "SHA-1 pair" : "SHA-512");
    all &= kavo::bench::compare(
        name, rounds,
        [&] {
          swa_seconds(nid);
          return kavo::bench::Work{};
        },
        [&] {
          floor_exchange(nid);
          return kavo::bench::Work{};
        },
        goal);
  }
  return all ? 0 : 1;
}
