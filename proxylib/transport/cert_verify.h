// Checks a peer's certificate against the trusted CA certificates in one
// step: the issuer is found by key identifier and the signature verified
// with its key.  Validity dates, extensions and longer chains are the
// caller's business.
#ifndef KAVO_PROXYLIB_TRANSPORT_CERT_VERIFY_H
#define KAVO_PROXYLIB_TRANSPORT_CERT_VERIFY_H

#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// An X.509 verify error number: X509_V_OK (0) when valid;
// X509_V_ERR_APPLICATION_VERIFICATION (50) for a null argument;
// X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT (2) when no CA is the issuer;
// X509_V_ERR_INVALID_CA (24) when the issuer's public key cannot be taken;
// X509_V_ERR_CERT_SIGNATURE_FAILURE (7) when the signature does not verify.
int verifyWithCACerts(X509 *cert, const STACK_OF(X509) * ca_certs);

#ifdef __cplusplus
}
#endif

#endif
