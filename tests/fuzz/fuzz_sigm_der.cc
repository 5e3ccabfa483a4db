// A signed message arrives as DER from a remote security server (queries,
// answers) and from the query log.  Whatever decodes must re-encode to a
// stable form, and every reader of its parts must hold up.
#include <stddef.h>
#include <stdint.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "proxylib/security/signedmessage.h"

namespace {

// A self-signed RSA certificate, made once: verification needs one.
X509 *certificate() {
  static X509 *cert = [] {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key);
    X509_sign(c, key, EVP_sha256());
    EVP_PKEY_free(key);
    return c;
  }();
  return cert;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SIGM *sm = SIGM_readFromDER(data, size);
  if (sm == nullptr) {
    ERR_clear_error();
    return 0;
  }
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(sm, &der);
  if (len > 0) {
    SIGM *again = SIGM_readFromDER(der, static_cast<size_t>(len));
    check(again != nullptr);
    unsigned char *der2 = nullptr;
    int len2 = SIGM_writeToDER(again, &der2);
    check(len2 == len && std::memcmp(der, der2, static_cast<size_t>(len)) == 0);
    OPENSSL_free(der2);
    SIGM_free(again);
  }
  OPENSSL_free(der);

  for (int i = 0; i < SIGM_numAttachments(sm); ++i) {
    const unsigned char *digest = nullptr;
    size_t digest_len = 0;
    int nid = SIGM_peekAttachment(sm, i, &digest, &digest_len);
    if (nid != 0) check(SIGM_verifyAttachment(sm, digest, digest_len, nid));
  }
  int rc = SIGM_verifySignature(sm, certificate());
  check(rc >= -1 && rc <= 1);
  int hash_len = 0;
  OPENSSL_free(SIGM_getCertificateHash(sm, &hash_len));
  (void)SIGM_isBatchSignature(sm);
  SIGM_free(sm);
  ERR_clear_error();
  return 0;
}
