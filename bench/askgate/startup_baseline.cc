// The floor of askgate's start-up: initialise OpenSSL, read the same
// configuration, key and certificates, make the TLS context, then connect
// to the producer's address and send one byte.  Nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "proxylib/transport/proxy_certs.h"

int main() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  KTree *tree = KTREE_new(KTREE_rootDir());
  KTREE_readLock(tree);
  long timeout = 0, seal = 0;
  KTREE_readInt(tree, "proxy/consumers/producer_timeout", &timeout);
  KTREE_readInt(tree, "proxy/logging/seal_local_active", &seal);
  STACK_OF(X509) *ca = readCACerts(tree);
  X509 *cert = readOrgCert(tree, "cons1", 1, 0, 0);
  char *password = UTIL_globalStringRead();
  EVP_PKEY *key = KTREE_readKey(
      tree, "proxy/consumers/consumers/cons1/current_key", password);
  UTIL_globalStringFree(password);
  KTREE_unlock(tree);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5555);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                   write(s, "x", 1) == 1
               ? 0
               : 1;
  close(s);
  SSL_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  KTREE_free(tree);
  return rc;
}
