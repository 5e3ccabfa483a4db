// The signed message: an ASN1SignedMessage that binds a SOAP message, the
// signer's certificate and the digests of the message's attachments under
// one RSA signature.  Every query and answer between the proxies, and every
// query-log entry, travels as the DER of one.
//
// Results: 1 success, 0 failure (null for pointers); checks answer 1 true,
// 0 false, -1 error.  Failures are queued under the UTIL library
// (core/util_err.h).  A null SIGM, or a null argument an operation needs,
// is a programming error and aborts naming the operation.
//
// Sending:   SIGM_create (or SIGM_new + SIGM_setSoapMessage),
//            SIGM_addAttachment..., SIGM_sign, SIGM_writeToDER.
// Receiving: SIGM_readFromDER, SIGM_setSoapMessage when the body travels
//            apart, SIGM_verifySignature, SIGM_verifyAttachment...,
//            SIGM_getSoapMessage.
#ifndef KAVO_PROXYLIB_SECURITY_SIGNEDMESSAGE_H
#define KAVO_PROXYLIB_SECURITY_SIGNEDMESSAGE_H

#include <stddef.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/asn1_types.h"
#include "proxylib/soap/soap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

// The extension of tbsMessage that carries the attachment digests: its
// value is the DER SEQUENCE OF ASN1MessageImprint.  A wire constant.
#define SIGM_ATTACHMENTS_OID "1.3.6.1.4.1.3516.11.1"

typedef struct SIGM_st {
  ASN1SignedMessage *message;
  // Attachment digests in the order added; once read from DER, those of
  // the attachments extension.  Reaches the DER only through signing.
  STACK_OF(ASN1MessageImprint) * attachments;
  // messageBody's bytes when they are not its own: the caller's (set by
  // SIGM_setSoapMessageRef) or inside der (SIGM_readFromOwnedDER).
  const unsigned char *borrowed_body;
  unsigned char *der;  // owned, or null
} SIGM;

SIGM *SIGM_new(void);
void SIGM_free(SIGM *sm);

// A signed message over message->xml (up to its NUL): with body != 0 the
// text is stored in messageBody and hashed, with body 0 only hashed.
SIGM *SIGM_create(const SoapMessage *message, int body, const EVP_MD *md);

// Stores a copy of len bytes as messageBody and hashes them.
int SIGM_setSoapMessage(SIGM *sm, const char *xml, size_t len,
                        const EVP_MD *md);
// The same without the copy: messageBody refers to the caller's bytes,
// which must stay unchanged until sm is freed (a body of megabytes is
// otherwise copied once more on its way to the DER).
int SIGM_setSoapMessageRef(SIGM *sm, const char *xml, size_t len,
                           const EVP_MD *md);
// Hashes message->xml as if it were the body, without storing it.
int SIGM_setSoapMessageHash(SIGM *sm, const SoapMessage *message,
                            const EVP_MD *md);
// Replaces messageHash by the imprint of the DER of body (an OCTET STRING).
int SIGM_hashSoapMessage(SIGM *sm, const ASN1_OCTET_STRING *body,
                         const EVP_MD *md);

// Appends the digest of one attachment, made with the digest of nid.
int SIGM_addAttachment(SIGM *sm, const unsigned char *digest, size_t len,
                       int nid);
// Writes the attachment list into the extensions of tbsMessage as one
// attachments extension, replacing one that is there already.  With no
// attachments, tbsMessage is left without extensions.
int SIGM_encodeAttachments(SIGM *sm);

// Signs with key (RSA, PKCS #1 v1.5) under md: SHA-1 for queries and
// answers, SHA-512 for log-only requests.  The certificate imprint and the
// algorithm identifier are replaced; messageHash is left as it is.
int SIGM_sign(SIGM *sm, EVP_PKEY *key, X509 *cert, const EVP_MD *md);

// The signature algorithm identifier for md paired with RSA, parameters
// absent.  Part of signing; batch signing uses it as well.
int SIGM_setSignatureAlgorithm(SIGM *sm, const EVP_MD *md);
// Replaces the certificate imprint of tbsMessage by md over cert's DER.
int SIGM_setCertificateHash(SIGM *sm, X509 *cert, const EVP_MD *md);

// The DER of message in a new buffer (*out, freed with OPENSSL_free);
// returns its length, 0 on failure.
int SIGM_writeToDER(const SIGM *sm, unsigned char **out);
// Reads exactly one signed message (no bytes after it).
SIGM *SIGM_readFromDER(const unsigned char *der, size_t len);
// The same, taking der (OPENSSL_malloc'd; freed with the message, or at
// once on failure): messageBody is left inside der instead of copied out.
SIGM *SIGM_readFromOwnedDER(unsigned char *der, size_t len);
// Reads a copy of raw (through its DER); the caller keeps raw.
SIGM *SIGM_createFromRaw(const ASN1SignedMessage *raw);
// A copy of the message, freed by the caller.
ASN1SignedMessage *SIGM_getRaw(const SIGM *sm);

// The SOAP message parsed from messageBody, freed with SOAPM_free.
SoapMessage *SIGM_getSoapMessage(const SIGM *sm);

int SIGM_isBatchSignature(const SIGM *sm);
// The certificate imprint of tbsMessage, kept by sm (null if none).
ASN1MessageImprint *SIGM_peekCertificateHash(const SIGM *sm);
// The DER of that imprint in a new buffer (OPENSSL_free), length in *len.
unsigned char *SIGM_getCertificateHash(const SIGM *sm, int *len);

int SIGM_numAttachments(const SIGM *sm);
// The NID of attachment index's digest algorithm, 0 on failure; *data
// points into the imprint (kept by sm), *len is its length.  Either out
// pointer may be null.
int SIGM_peekAttachment(const SIGM *sm, int index, const unsigned char **data,
                        size_t *len);
// 1 when an attachment digest with that algorithm and bytes is listed.
int SIGM_verifyAttachment(const SIGM *sm, const unsigned char *digest,
                          size_t len, int nid);

// 1 valid, 0 invalid, -1 error.  SHA-1, SHA-512 and MD5 with RSA are
// accepted; the digest named by the signature algorithm checks both
// imprints as well.  A batch member must list its own tbsMessage imprint.
int SIGM_verifySignature(const SIGM *sm, X509 *cert);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using SigmPtr = Ptr<SIGM, SIGM_free>;
}  // namespace kavo
#endif

#endif
