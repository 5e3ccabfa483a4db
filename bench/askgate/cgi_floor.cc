// The floor of askgate: a CGI program that does the work no consumer-side
// proxy started once per query can skip, and nothing else.  It starts,
// loads OpenSSL, decrypts the consumer's private key in its stored format
// (PKCS #8 with pbeWithSHAAnd3-KeyTripleDES-CBC under the master password,
// read from the configuration tree as askgate reads it), reads the
// certificate beside it, reads the whole request, signs it (SHA-1 with
// RSA, as askgate signs queries), verifies a signature of the same size
// (as askgate verifies the producer's answer) and prints a fixed answer.
// What the web server and the machine charge for a process per query, and
// the cryptography every query needs, show here apart from askgate's own
// work (XML, the directory, TLS, the query log).
//
// It shares no code with what it judges: only OpenSSL and the C library.
// What to use comes from "$KAVOTOP/var/floor" (written by the benchmark):
// the consumer's name on the first line, the master password on the
// second; the key is "$KAVOTOP/etc/kavo/proxy/consumers/consumers/<name>/
// current_key" and the certificate "$KAVOTOP/etc/kavo/proxy/certs/current/
// consumer.<name>.cur" (DER, as the tree stores them).
//
// Opt-in, to test what a process pays beyond its instructions (the bench
// sets them, default off): KAVO_FLOOR_WAITS=N makes N blocking round trips
// to the UDP echo at 127.0.0.1:KAVO_FLOOR_ECHO_PORT (askgate waits for its
// peers about 8 times a query, this floor not at all), KAVO_FLOOR_PAGES=N
// touches N fresh pages (askgate takes ~75 page faults more).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

std::string read_all(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buffer[16384];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

EVP_PKEY *stored_key(const std::string &der, const std::string &password) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
  X509_SIG *sealed = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sealed) return nullptr;
  PKCS8_PRIV_KEY_INFO *info = PKCS8_decrypt(sealed, password.c_str(),
                                            static_cast<int>(password.size()));
  X509_SIG_free(sealed);
  EVP_PKEY *key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

bool sign_and_verify(EVP_PKEY *key, X509 *cert, const std::string &data) {
  unsigned char signature[1024];
  size_t length = sizeof signature;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx &&
            EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, signature, &length,
                           reinterpret_cast<const unsigned char *>(data.data()),
                           data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ctx = EVP_MD_CTX_new();
  ok = ok && ctx &&
       EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr,
                            X509_get0_pubkey(cert)) == 1 &&
       EVP_DigestVerify(ctx, signature, length,
                        reinterpret_cast<const unsigned char *>(data.data()),
                        data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

int from_env(const char *name) {
  const char *text = getenv(name);
  return text ? atoi(text) : 0;
}

// Each round trip blocks until the echo answers: a sleep and a wake-up.
bool wait_for_echo(int round_trips) {
  if (round_trips <= 0) return true;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in echo{};
  echo.sin_family = AF_INET;
  echo.sin_port =
      htons(static_cast<uint16_t>(from_env("KAVO_FLOOR_ECHO_PORT")));
  echo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = s >= 0 &&
            connect(s, reinterpret_cast<sockaddr *>(&echo), sizeof echo) == 0;
  for (int i = 0; ok && i < round_trips; ++i) {
    char byte = 'w';
    ok = send(s, &byte, 1, 0) == 1 && recv(s, &byte, 1, 0) == 1;
  }
  if (s >= 0) close(s);
  return ok;
}

void touch_pages(int pages) {
  if (pages <= 0) return;
  size_t size = static_cast<size_t>(pages) * 4096;
  void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return;
  for (size_t at = 0; at < size; at += 4096)
    static_cast<volatile char *>(area)[at] = 1;
  munmap(area, size);
}

}  // namespace

int main() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  const char *top_env = getenv("KAVOTOP");
  std::string top = top_env ? top_env : "/usr/kavo";
  std::string setup = read_all(top + "/var/floor");
  size_t eol = setup.find('\n');
  std::string name = setup.substr(0, eol);
  std::string password = eol == std::string::npos ? "" : setup.substr(eol + 1);
  if (!password.empty() && password.back() == '\n') password.pop_back();
  std::string tree = top + "/etc/kavo/proxy/";
  EVP_PKEY *key = stored_key(
      read_all(tree + "consumers/consumers/" + name + "/current_key"),
      password);
  std::string cert_der =
      read_all(tree + "certs/current/consumer." + name + ".cur");
  const unsigned char *p =
      reinterpret_cast<const unsigned char *>(cert_der.data());
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  std::string request;
  char buffer[65536];
  ssize_t n;
  while ((n = read(0, buffer, sizeof buffer)) > 0) request.append(buffer, n);
  touch_pages(from_env("KAVO_FLOOR_PAGES"));
  bool ok = key && cert && sign_and_verify(key, cert, request) &&
            wait_for_echo(from_env("KAVO_FLOOR_WAITS"));
  fputs(ok ? "Status: 200 OK\r\nContent-Type: text/xml\r\n\r\n"
             "<floor>answered</floor>\n"
           : "Status: 500 No key\r\nContent-Type: text/plain\r\n\r\n"
             "no key\n",
        stdout);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok ? 0 : 1;
}
