// A peer certificate checked against the trusted CA certificates.
#include "proxylib/transport/cert_verify.h"

#include <openssl/x509_vfy.h>

#include "proxylib/security/certs.h"

extern "C" int verifyWithCACerts(X509 *cert, const STACK_OF(X509) * ca_certs) {
  if (!cert || !ca_certs) return X509_V_ERR_APPLICATION_VERIFICATION;
  X509 *issuer = CERT_findIssuer(ca_certs, cert);
  if (!issuer) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
  // The get0 call lends a key that issuer still owns, so it must not be freed here.
  EVP_PKEY *key = X509_get0_pubkey(issuer);
  if (!key) return X509_V_ERR_INVALID_CA;
  // X509_verify returns 0 for a mismatch and a negative number on error; comparing with 1 rejects
  // both.
  if (X509_verify(cert, key) != 1) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  return X509_V_OK;
}
