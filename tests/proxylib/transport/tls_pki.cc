/*
 * Issues leaf certificates from an in-memory CA and runs TLS handshakes between two contexts
 * inside one process. The server runs in a thread, the client in the caller, and each end records
 * its outcome through finish() in its own half of the result. No lock is needed, since the result
 * is returned only after the join.
 */
#include "tests/proxylib/transport/tls_pki.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kavo::test {

TestPki &TestPki::get() {
  static TestPki *pki = new TestPki;
  return *pki;
}

// The CA takes serial 1, so the first certificate from issue() gets 2.
TestPki::TestPki()
    : ca_key_(pki::test_key("tls-ca")), org_key_(pki::test_key("tls-org")) {
  pki::CertSpec spec;
  spec.subject = {pki::common_name("Test CA")};
  spec.key = ca_key_.get();
  spec.serial = serial_++;
  spec.not_before = -60;
  spec.not_after = 3600;
  spec.extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  ca_ = pki::make_cert(spec);
}

CertPtr TestPki::issue(const std::string &name) {
  pki::CertSpec spec;
  spec.subject = {pki::common_name(name)};
  spec.key = org_key_.get();
  spec.issuer = ca_.get();
  spec.issuer_key = ca_key_.get();
  spec.serial = serial_++;
  spec.not_before = -60;
  spec.not_after = 3600;
  spec.extensions = {{NID_basic_constraints, "CA:FALSE"},
                     {NID_subject_alt_name, "DNS:" + name}};
  return pki::make_cert(spec);
}

namespace {

// The verify result is kept even after a failed handshake; the other fields then stay at their
// defaults. SSL_get1_session adds a reference, so the session outlives ssl.
void finish(SSL *ssl, Side &side, int handshake_result) {
  side.ok = handshake_result == 1;
  side.verify_result = SSL_get_verify_result(ssl);
  if (!side.ok) return;
  side.reused = SSL_session_reused(ssl) == 1;
  side.cipher = SSL_get_cipher_name(ssl);
  side.version = SSL_get_version(ssl);
  side.session.reset(SSL_get1_session(ssl));
}

}  // namespace

Handshake handshake(SSL_CTX *client, SSL_CTX *server, SSL_SESSION *resume) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
    throw std::runtime_error("socketpair");
  Handshake result;
  std::thread server_side([&] {
    SslPtr ssl(SSL_new(server));
    SSL_set_fd(ssl.get(), sv[1]);
    int rc = SSL_accept(ssl.get());
    finish(ssl.get(), result.server, rc);
    char byte;
    if (rc == 1 && SSL_read(ssl.get(), &byte, 1) == 1) {
      SSL_write(ssl.get(), &byte, 1);
      SSL_shutdown(ssl.get());
    }
    // A failed handshake has sent its alert; closing lets the client see
    // it even when it is still writing.
    shutdown(sv[1], SHUT_RDWR);
    ERR_clear_error();
  });
  SslPtr ssl(SSL_new(client));
  SSL_set_fd(ssl.get(), sv[0]);
  if (resume) SSL_set_session(ssl.get(), resume);
  int rc = SSL_connect(ssl.get());
  finish(ssl.get(), result.client, rc);
  char byte = 'x';
  if (rc == 1 && SSL_write(ssl.get(), &byte, 1) == 1 &&
      SSL_read(ssl.get(), &byte, 1) == 1)
    SSL_shutdown(ssl.get());
  // Wakes a server still blocked on the socket, for instance after a failed client handshake;
  // otherwise the join could hang.
  shutdown(sv[0], SHUT_RDWR);
  server_side.join();
  // SSL_set_fd leaves closing to the caller, and the server uses sv[1] until joined.
  close(sv[0]);
  close(sv[1]);
  return result;
}

}  // namespace kavo::test
