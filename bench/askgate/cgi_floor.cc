// The floor of askgate on the road: a CGI program under the same web
// server that does what any CGI speaking TLS with a key must do before its
// own work (start, load OpenSSL, read a PEM key and certificate), reads
// the request and prints a fixed answer.  What the web server and the
// machine charge for starting a process per query shows here, apart from
// what askgate itself does.
//   KEY.pem and CERT.pem: $KAVOTOP/../pki/cons.key and cons.pem (the road
//   harness's consumer); without KAVOTOP, the arguments.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  const char *top = getenv("KAVOTOP");
  std::string key_path =
      top ? std::string(top) + "/../pki/cons.key" : (argc > 1 ? argv[1] : "");
  std::string cert_path =
      top ? std::string(top) + "/../pki/cons.pem" : (argc > 2 ? argv[2] : "");
  FILE *f = fopen(key_path.c_str(), "r");
  EVP_PKEY *key =
      f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  f = fopen(cert_path.c_str(), "r");
  X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  char buffer[65536];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  const char *answer =
      key && cert ? "Status: 200 OK\r\nContent-Type: text/xml\r\n\r\n"
                    "<floor>answered</floor>\n"
                  : "Status: 500 No key\r\nContent-Type: text/plain\r\n\r\n"
                    "no key\n";
  fputs(answer, stdout);
  X509_free(cert);
  EVP_PKEY_free(key);
  return key && cert ? 0 : 1;
}
