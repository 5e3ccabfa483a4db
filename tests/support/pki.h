// Keys and certificates for tests, made at test time: RSA-2048 keys
// (cached per build tree, since generating them dominates the run time)
// and certificates signed with SHA-256, with exactly the extensions and
// subject entries a test asks for.
#ifndef KAVO_TESTS_SUPPORT_PKI_H
#define KAVO_TESTS_SUPPORT_PKI_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ptr.h"

namespace kavo::test::pki {

using KeyPtr = kavo::PKeyPtr;
using CertPtr = kavo::X509Ptr;
using CertStackPtr = kavo::X509StackPtr;

// The RSA-2048 key of that name, made once per build tree.
KeyPtr test_key(const std::string &name);

// One subject entry: attribute NID, ASN.1 string type (V_ASN1_* or
// MBSTRING_*), bytes.
struct NameEntry {
  int nid;
  int type;
  std::string bytes;
};

// A commonName entry in UTF-8.
inline NameEntry common_name(const std::string &cn) {
  return {NID_commonName, MBSTRING_UTF8, cn};
}

struct CertSpec {
  std::vector<NameEntry> subject = {};
  EVP_PKEY *key = nullptr;         // the certificate's key
  X509 *issuer = nullptr;          // null: self-signed
  EVP_PKEY *issuer_key = nullptr;  // null: key
  bool subject_key_id = true;
  bool authority_key_id = true;
  // Extension texts in OpenSSL's configuration syntax, added in order
  // (e.g. {NID_subject_alt_name, "IP:127.0.0.1,DNS:Org.Example"}).
  std::vector<std::pair<int, std::string>> extensions = {};
  // subjectAltName extensions with one dNSName of these raw bytes each.
  std::vector<std::string> raw_dns_names = {};
  long serial = 1;
  // Validity around now, in seconds.
  long not_before = -3600;
  long not_after = 86400L * 365;
};

CertPtr make_cert(const CertSpec &spec);

// A new stack holding up references of the certificates (null entries
// allowed).
CertStackPtr cert_stack(std::initializer_list<X509 *> certs);

std::string pem_of(X509 *cert);
std::string pem_of(EVP_PKEY *key);  // the private key, unencrypted
std::string der_of(X509 *cert);

}  // namespace kavo::test::pki

#endif
