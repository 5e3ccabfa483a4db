#include "tests/proxylib/transport/tls_pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kavo::test {
namespace {

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1))
    throw std::runtime_error("cannot add extension");
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(long serial, const std::string &cn, EVP_PKEY *key) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(
      X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

}  // namespace

TestPki &TestPki::get() {
  static TestPki *pki = new TestPki;
  return *pki;
}

TestPki::TestPki() : ca_key_(EVP_RSA_gen(2048)), org_key_(EVP_RSA_gen(2048)) {
  ca_ = new_cert(serial_++, "Test CA", ca_key_.get());
  X509_set_issuer_name(ca_.get(), X509_get_subject_name(ca_.get()));
  add_ext(ca_.get(), ca_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca_.get(), ca_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca_.get(), ca_.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(ca_.get(), ca_key_.get(), EVP_sha256()))
    throw std::runtime_error("cannot sign CA");
}

CertPtr TestPki::issue(const std::string &name) {
  CertPtr cert = new_cert(serial_++, name, org_key_.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
  add_ext(cert.get(), ca_.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(cert.get(), ca_.get(), NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca_.get(), NID_authority_key_identifier, "keyid");
  add_ext(cert.get(), ca_.get(), NID_subject_alt_name, ("DNS:" + name).c_str());
  if (!X509_sign(cert.get(), ca_key_.get(), EVP_sha256()))
    throw std::runtime_error("cannot sign certificate");
  return cert;
}

std::string pem_of(X509 *cert) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char *data;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, len);
  BIO_free(bio);
  return s;
}

std::string pem_of(EVP_PKEY *key) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char *data;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, len);
  BIO_free(bio);
  return s;
}

namespace {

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
  shutdown(sv[0], SHUT_RDWR);
  server_side.join();
  close(sv[0]);
  close(sv[1]);
  return result;
}

}  // namespace kavo::test
