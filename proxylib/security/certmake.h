// Making the X.509 version 3 certificates of the data-exchange layer:
// self-signed organisation certificates, and certificates issued from a
// self-signed request with a signer certificate and key.  Subject names are
// C=XX, O=organisation[, CN=common name][, dnQualifier]; validity runs from
// 1977-01-01 to 2037-01-01; serial numbers are positive.
//
// Results: new objects or null, helpers 1/0.  Failures are queued under
// the UTIL library (core/util_err.h); nothing is left allocated behind.
#ifndef KAVO_PROXYLIB_SECURITY_CERTMAKE_H
#define KAVO_PROXYLIB_SECURITY_CERTMAKE_H

#include <stddef.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

// The fixed validity of every certificate made here (UTCTime).
#define CERT_NOT_BEFORE "770101010101Z"
#define CERT_NOT_AFTER "370101010101Z"
// The country of every subject name.
#define CERT_COUNTRY "XX"

// The key usages an issuer grants on a certificate it issues from a
// request (the X509v3 KU_* bits): what the request asks for within this
// set.  Certificate and CRL signing are never granted, so a request cannot
// make itself a CA.
#define CERT_ISSUED_KEY_USAGE_ALLOWED                                \
  (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT | \
   KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT)

// A self-signed certificate for pubkey signed with signkey.  organisation
// is required; a null common_name or dn_qualifier is left out (an empty one
// is kept); a null or empty dns_name, ip_address or serial counts as not
// given.  serial is a decimal text whose leading digits give a positive
// number; without one a serial is made from the time of day.
// key_usage > 0 adds a critical keyUsage with those KU_* bits; qualified
// adds the QcCompliance and QcSSCD statements.  Signed with SHA-1 when
// sha1 is set, else SHA-512; DSA keys always with SHA-1.
X509 *CERT_self_sign(EVP_PKEY *signkey, EVP_PKEY *pubkey,
                     const char *organisation, const char *dns_name,
                     const char *common_name, const char *serial,
                     const char *dn_qualifier, const char *ip_address, int sha1,
                     int key_usage, int qualified);
// The same without dnQualifier and IP address, with SHA-1.
X509 *CERT_self_sign_basic(EVP_PKEY *signkey, EVP_PKEY *pubkey,
                           const char *organisation, const char *dns_name,
                           const char *common_name, const char *serial,
                           int key_usage, int qualified);
// The same with SHA-1.
X509 *CERT_self_sign_full(EVP_PKEY *signkey, EVP_PKEY *pubkey,
                          const char *organisation, const char *dns_name,
                          const char *common_name, const char *serial,
                          const char *dn_qualifier, const char *ip_address,
                          int key_usage, int qualified);

// A certificate for the self-signed request, issued by signer_cert and
// signed with signer_key (SHA-1).  The request must carry a
// subjectKeyIdentifier, a dNSName and an organizationName.  The issued
// certificate is an end entity (basicConstraints CA:FALSE); its keyUsage is
// the request's within CERT_ISSUED_KEY_USAGE_ALLOWED.
X509 *CERT_sign_cert(X509 *request, X509 *signer_cert, EVP_PKEY *signer_key);
X509 *signCertRequest(X509 *request, X509 *signer_cert, EVP_PKEY *signer_key);

// The subject name from the given bytes; a null common name or dnQualifier
// is left out.  Names holding a NUL byte, and a dnQualifier with characters
// outside PrintableString, are refused.
X509_NAME *CERT_makeName(const unsigned char *organisation, size_t org_len,
                         const unsigned char *common_name, size_t cn_len,
                         const unsigned char *dn_qualifier, size_t dnq_len);

// A new serial number: the local time "%Y%m%d%H%M%S" followed by the
// microseconds as six digits, read as one 20-digit decimal number.
ASN1_INTEGER *genSerialNumber(void);

// Extension helpers, 1 or 0.
// Adds one extension built from value (the extension's internal form).
int CERT_addExtension(X509 *cert, int nid, int critical, void *value);
// Copies the first extension with that NID; 1 when from has none.
int CERT_copy_extension_by_nid(X509 *to, X509 *from, int nid);
// The subjectKeyIdentifier: key_id, or when null the SHA-1 of the
// certificate's subjectPublicKey bits.
int CERT_addSubjectKeyId(X509 *cert, const ASN1_OCTET_STRING *key_id);
// One subjectAltName with the dNSName and then the iPAddress that are
// given with a length above 0; nothing when neither is.
int CERT_addSubjectAltName(X509 *cert, const char *dns_name, size_t dns_len,
                           const char *ip_address, size_t ip_len);
// The issuer's subjectKeyIdentifier as the authorityKeyIdentifier and its
// subjectAltName as the issuerAltName, each when the issuer has one.
int CERT_copyIssuerKeyIds(X509 *cert, X509 *issuer);

#ifdef __cplusplus
}
#endif

#endif
