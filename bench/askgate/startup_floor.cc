// The floor of askgate's start-up: load OpenSSL, read a PEM key and
// certificate, connect to the producer's address and send one byte.
// Nothing of the project's own code is linked, so the floor never shares
// a cost it is meant to judge.
//   startup_floor KEY.pem CERT.pem ADDRESS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  FILE *f = fopen(argv[1], "r");
  EVP_PKEY *key =
      f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  f = fopen(argv[2], "r");
  X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  if (!key || !cert) return 1;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5555);
  inet_pton(AF_INET, argv[3], &a.sin_addr);
  int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                   write(s, "x", 1) == 1
               ? 0
               : 1;
  close(s);
  X509_free(cert);
  EVP_PKEY_free(key);
  return rc;
}
