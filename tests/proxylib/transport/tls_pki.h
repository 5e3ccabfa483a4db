// A small test PKI made at test time: a CA with a subject key identifier
// and organisation TLS certificates it issues (RSA-2048, SHA-256), with
// the helpers the TLS tests share (PEM files, fingerprints, handshakes over
// socket pairs).
#ifndef KAVO_TESTS_PROXYLIB_TRANSPORT_TLS_PKI_H
#define KAVO_TESTS_PROXYLIB_TRANSPORT_TLS_PKI_H

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/ptr.h"
#include "tests/support/pki.h"

namespace kavo::test {

using CertPtr = pki::CertPtr;
using KeyPtr = pki::KeyPtr;
using pki::pem_of;
using CtxPtr = kavo::SslCtxPtr;
using SslPtr = kavo::SslPtr;
using SessionPtr = kavo::SslSessionPtr;

// Two RSA-2048 keys (cached per build tree) serve every certificate: the
// CA's and one shared by the organisations.
class TestPki {
 public:
  static TestPki &get();
  EVP_PKEY *ca_key() const { return ca_key_.get(); }
  EVP_PKEY *org_key() const { return org_key_.get(); }
  X509 *ca() const { return ca_.get(); }
  // A new certificate for the organisation, issued by the CA, with the
  // name as common name and dNSName; serials differ on every call.
  CertPtr issue(const std::string &name);

 private:
  TestPki();
  KeyPtr ca_key_, org_key_;
  CertPtr ca_;
  long serial_ = 1;
};

// Result of one side of a handshake.
struct Side {
  bool ok = false;
  long verify_result = -1;
  bool reused = false;
  std::string cipher;
  std::string version;
  SessionPtr session;
};

// Runs a handshake between a client and a server context over a socket
// pair (the server in a thread), offering resume to the client when set;
// then the client sends one byte, the server answers it and both close
// with close_notify.
struct Handshake {
  Side client, server;
};
Handshake handshake(SSL_CTX *client, SSL_CTX *server,
                    SSL_SESSION *resume = nullptr);

}  // namespace kavo::test

#endif
