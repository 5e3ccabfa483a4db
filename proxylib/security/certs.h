// Picking certificates out of lists (by imprint, issuer, key identifier,
// private key) and reading what the system needs from a certificate: the
// dNSName of its subjectAltName, its key identifiers and three subject
// attributes.  Stateless; lists are never changed.  Look-ups return a
// pointer into the list; readers return new copies the caller frees
// (texts with OPENSSL_free, OCTET STRINGs with ASN1_OCTET_STRING_free).
// Failures are queued under the UTIL library.
#ifndef KAVO_PROXYLIB_SECURITY_CERTS_H
#define KAVO_PROXYLIB_SECURITY_CERTS_H

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/asn1_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The certificate whose imprint (digest of its DER with the imprint's
// algorithm, compared by complete DER encoding) equals digest, or null.
X509 *CERT_findByDigest(const STACK_OF(X509) * certs,
                        const ASN1MessageImprint *digest);

// The first candidate whose subjectKeyIdentifier equals the certificate's
// authorityKeyIdentifier keyIdentifier, or null.  A candidate or
// certificate without readable key identifiers ends the search.
X509 *CERT_findIssuer(const STACK_OF(X509) * certs, X509 *cert);
// 1 when issuer's subject key id equals subject's authority key id, 0 when
// not, -1 (queued) when either cannot be read.
int CERT_isIssuer(X509 *subject, X509 *issuer);

// The first certificate whose subjectKeyIdentifier equals keyid; null at
// the first certificate without one (nothing queued) or when none matches.
X509 *CERT_findByKeyIdentifier(const STACK_OF(X509) * certs,
                               const ASN1_OCTET_STRING *keyid);

// The first certificate that belongs to the private key and is signed by
// issuer, or null.  Leaves the error queue empty.
X509 *CERT_findByKeyAndIssuer(const STACK_OF(X509) * certs, EVP_PKEY *key,
                              X509 *issuer);

// 1 when subject's signature verifies with issuer's public key, else 0.
int CERT_isSignedBy(X509 *subject, X509 *issuer);

// The first dNSName of the subjectAltName as a new text; null when there
// is none, it is empty, or it holds a NUL byte.
char *CERT_get_dnsname(X509 *cert);
// 1 when the certificate's dNSName, lower-cased, is exactly name (same
// length, same bytes); else 0 ("invalid dns name" when there is one that
// differs).  Null arguments give 0.
int CERT_check_dnsname(X509 *cert, const char *name);

ASN1_OCTET_STRING *CERT_getSubjectKeyId(X509 *cert);
ASN1_OCTET_STRING *CERT_getAuthorityKeyId(X509 *cert);

// One pass over the extensions filling each output that is not null (each
// set to null first): the first subjectKeyIdentifier, the keyIdentifier of
// the first authorityKeyIdentifier that has one, and the first dNSName of
// all subjectAltName extensions.  The caller frees what it gets.
void CERT_readKeyIdsAndDnsName(X509 *cert, ASN1_OCTET_STRING **subject_key_id,
                               ASN1_OCTET_STRING **authority_key_id,
                               ASN1_IA5STRING **dns_name);

// The subject's dnQualifier, commonName or organizationName as a new
// text; null when absent, empty or holding a NUL byte.
char *CERT_get_subject_dn(X509 *cert);
char *CERT_get_subject_cn(X509 *cert);
char *CERT_get_organization(X509 *cert);

// The first entry of the attribute that converts (dnQualifier to
// PrintableString, the others to UTF8String) as a new ASN.1 string in
// *out, or null there.  The error queue is left as it was.
void CERT_getNameDnQualifier(X509_NAME *name, ASN1_STRING **out);
void CERT_getNameCommonName(X509_NAME *name, ASN1_STRING **out);
void CERT_getNameOrganization(X509_NAME *name, ASN1_STRING **out);

// The MBSTRING_* input form in which the string's bytes are read.
int CERT_stringTypeToMbFlag(const ASN1_STRING *s);

#ifdef __cplusplus
}
#endif

#endif
