// The system's own DER records (signed messages, batch signatures, query-log
// entries, monitoring messages, group statements, exported mangler keys,
// qualified-certificate statements, the query log's chain links) and the
// helpers that make and compare message imprints.
//
// Every type is an OpenSSL ASN.1 template; all templates live in one
// translation unit (asn1_types.cc).  Refer to an item with
// ASN1_ITEM_rptr(TYPE): in OpenSSL 3.0 TYPE_it is a function.  The DER of
// these types is a wire and file format: peers verify signatures over it
// and the query log stores it, so it never changes.
#ifndef KAVO_CORE_ASN1_TYPES_H
#define KAVO_CORE_ASN1_TYPES_H

#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

// A digest and the algorithm that made it.  The algorithm identifier
// carries no parameters, so two imprints of the same digest are equal byte
// for byte.
typedef struct ASN1MessageImprint_st {
  X509_ALGOR *hashAlgorithm;
  ASN1_OCTET_STRING *hashedMessage;
} ASN1MessageImprint;
DEFINE_STACK_OF(ASN1MessageImprint)

// What a message signature covers.
typedef struct ASN1TBSMessage_st {
  ASN1MessageImprint *messageHash;
  ASN1MessageImprint *certificate;
  STACK_OF(X509_EXTENSION) * extensions;  // OPTIONAL
} ASN1TBSMessage;

// The message imprints signed together by one batch signature.
typedef struct ASN1TBSCombinedMessage_st {
  STACK_OF(ASN1MessageImprint) * tbsMessageHashes;
} ASN1TBSCombinedMessage;

typedef struct ASN1SignedMessage_st {
  ASN1TBSMessage *tbsMessage;
  ASN1TBSCombinedMessage *tbsCombinedMessage;  // [0] EXPLICIT OPTIONAL
  X509_ALGOR *signatureAlgorithm;
  ASN1_OCTET_STRING *signature;
  ASN1_OCTET_STRING *messageBody;         // OPTIONAL
  STACK_OF(X509_EXTENSION) * extensions;  // OPTIONAL
} ASN1SignedMessage;

// One link of the query log's hash chain.
typedef struct ASN1LinkingStep_st {
  ASN1MessageImprint *previousHash;
  ASN1MessageImprint *currentHash;
} ASN1LinkingStep;

// Selector values of ASN1VariableValue; a new value has -1 (none).
#define ASN1_VARIABLE_INT_VALUE 0
#define ASN1_VARIABLE_STRING_VALUE 1

typedef struct ASN1VariableValue_st {
  int type;
  union {
    ASN1_INTEGER *intValue;
    ASN1_OCTET_STRING *stringValue;
  } value;
} ASN1VariableValue;

typedef struct ASN1MonitorVariable_st {
  ASN1_INTEGER *type;
  ASN1VariableValue *value;
} ASN1MonitorVariable;
DEFINE_STACK_OF(ASN1MonitorVariable)

typedef struct ASN1MonitorMessage_st {
  ASN1_INTEGER *messageType;
  STACK_OF(ASN1MonitorVariable) * variables;
} ASN1MonitorMessage;

typedef struct ASN1TBSGroupMember_st {
  ASN1_OCTET_STRING *groupname;
  ASN1_OCTET_STRING *orgname;
} ASN1TBSGroupMember;

// The clear-text header of a sealed query-log entry.
typedef struct ASN1SignedMessageInfo_st {
  ASN1_UTF8STRING *id;
  ASN1_UTF8STRING *name;
  ASN1_UTF8STRING *sender;
  ASN1_UTF8STRING *userid;
  ASN1_UTF8STRING *document;
  ASN1MessageImprint *signingCertificateHash;
  STACK_OF(X509_EXTENSION) * extensions;  // OPTIONAL
} ASN1SignedMessageInfo;

typedef struct ASN1EncryptedSignedMessage_st {
  ASN1SignedMessageInfo *messageInfo;
  PKCS7_ISSUER_AND_SERIAL *keyEncryptionCertificate;
  X509_ALGOR *keyEncryptionAlgorithm;
  X509_ALGOR *contentEncryptionAlgorithm;
  ASN1_OCTET_STRING *encryptedKey;
  ASN1_OCTET_STRING *encryptedMessage;
} ASN1EncryptedSignedMessage;

// Selector values of ASN1PlainOrEncryptedSignedMessage.
#define ASN1_SIGNED_MESSAGE_PLAIN 0
#define ASN1_SIGNED_MESSAGE_ENCRYPTED 1

// One query-log entry.
typedef struct ASN1PlainOrEncryptedSignedMessage_st {
  int type;
  union {
    ASN1SignedMessage *signedMessage;
    ASN1EncryptedSignedMessage *encryptedSignedMessage;  // [0] EXPLICIT
  } value;
} ASN1PlainOrEncryptedSignedMessage;

typedef struct ASN1TBSEncryptedManglerKey_st {
  ASN1_OCTET_STRING *encryptedKey;
  ASN1_OCTET_STRING *aggregateDbId;
} ASN1TBSEncryptedManglerKey;

typedef struct ASN1SignedEncryptedManglerKey_st {
  ASN1TBSEncryptedManglerKey *tbsEncryptedManglerKey;
  X509_ALGOR *keyEncryptionAlgorithm;
  ASN1MessageImprint *keyEncryptionCertificate;
  X509_ALGOR *signatureAlgorithm;
  ASN1MessageImprint *certificate;
  ASN1_OCTET_STRING *signature;
} ASN1SignedEncryptedManglerKey;

// One statement of the qualified-certificate statements extension.
typedef struct ASN1QCStatement_st {
  ASN1_OBJECT *statementId;
  ASN1_TYPE *statementInfo;  // OPTIONAL
} ASN1QCStatement;

// TYPE_new, TYPE_free, i2d_TYPE, d2i_TYPE and the item TYPE_it for every
// type; TYPE_dup (encode, then decode) for six of them.  d2i_TYPE follows
// OpenSSL: it stops after one object and leaves bytes after it alone, so
// callers that hold one whole object use UTIL_decodeWhole instead.
DECLARE_ASN1_FUNCTIONS(ASN1MessageImprint)
DECLARE_ASN1_FUNCTIONS(ASN1TBSMessage)
DECLARE_ASN1_FUNCTIONS(ASN1TBSCombinedMessage)
DECLARE_ASN1_FUNCTIONS(ASN1SignedMessage)
DECLARE_ASN1_FUNCTIONS(ASN1LinkingStep)
DECLARE_ASN1_FUNCTIONS(ASN1VariableValue)
DECLARE_ASN1_FUNCTIONS(ASN1MonitorVariable)
DECLARE_ASN1_FUNCTIONS(ASN1MonitorMessage)
DECLARE_ASN1_FUNCTIONS(ASN1TBSGroupMember)
DECLARE_ASN1_FUNCTIONS(ASN1SignedMessageInfo)
DECLARE_ASN1_FUNCTIONS(ASN1EncryptedSignedMessage)
DECLARE_ASN1_FUNCTIONS(ASN1PlainOrEncryptedSignedMessage)
DECLARE_ASN1_FUNCTIONS(ASN1TBSEncryptedManglerKey)
DECLARE_ASN1_FUNCTIONS(ASN1SignedEncryptedManglerKey)
DECLARE_ASN1_FUNCTIONS(ASN1QCStatement)

DECLARE_ASN1_DUP_FUNCTION(ASN1MessageImprint)
DECLARE_ASN1_DUP_FUNCTION(ASN1SignedMessage)
DECLARE_ASN1_DUP_FUNCTION(ASN1SignedMessageInfo)
DECLARE_ASN1_DUP_FUNCTION(ASN1EncryptedSignedMessage)
DECLARE_ASN1_DUP_FUNCTION(ASN1PlainOrEncryptedSignedMessage)
DECLARE_ASN1_DUP_FUNCTION(ASN1SignedEncryptedManglerKey)

// SEQUENCE OF ASN1MessageImprint as a type of its own: the value of the
// signed message's attachments extension.  Its objects are
// STACK_OF(ASN1MessageImprint); use it with ASN1_item_i2d / ASN1_item_d2i.
DECLARE_ASN1_ITEM(ASN1MessageImprints)

// Decodes der as exactly one object of the item's type: null when the DER
// does not match the type, when bytes follow the object (ASN1 "too long",
// with the count of trailing bytes as data) or when the bytes are another
// encoding than the object's one DER form (UTIL "not DER").  Free the
// result with the type's _free (or ASN1_item_free).
ASN1_VALUE *UTIL_decodeWhole(const ASN1_ITEM *it, const unsigned char *der,
                             size_t len);

// ---- Imprints ----

// A new imprint of md over n bytes (bytes may be null when n is 0): the
// digest's OID without parameters, and the digest.  Null on failure.
ASN1MessageImprint *UTIL_hashBytes(const EVP_MD *md, const void *bytes,
                                   size_t n);

// The same over the DER encoding of object, encoded with the item's
// encoder (ASN1_ITEM_rptr(TYPE)).  Null when the encoding fails or is
// empty, or the digest fails.
ASN1MessageImprint *UTIL_hashDEREncoding(const ASN1_ITEM *it, const EVP_MD *md,
                                         const void *object);

// Encodes a and b with the item's encoder and compares the encodings:
// 1 equal, 0 different (lengths or bytes), -1 when an encoding fails or is
// empty or memory runs out.
int UTIL_compareASNObjects(const ASN1_ITEM *it, const void *a, const void *b);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo::asn1 {

using kavo::Ptr;

using ImprintPtr = Ptr<ASN1MessageImprint, ASN1MessageImprint_free>;
using TBSMessagePtr = Ptr<ASN1TBSMessage, ASN1TBSMessage_free>;
using TBSCombinedMessagePtr =
    Ptr<ASN1TBSCombinedMessage, ASN1TBSCombinedMessage_free>;
using SignedMessagePtr = Ptr<ASN1SignedMessage, ASN1SignedMessage_free>;
using LinkingStepPtr = Ptr<ASN1LinkingStep, ASN1LinkingStep_free>;
using MonitorMessagePtr = Ptr<ASN1MonitorMessage, ASN1MonitorMessage_free>;

// A new imprint {md's OID without parameters, the given digest bytes}, for
// callers that digest in pieces; null on failure.
ASN1MessageImprint *imprint_from_digest(const EVP_MD *md,
                                        const unsigned char *digest,
                                        size_t len);

// UTIL_decodeWhole with the result typed and owned.
template <class T, void (*Free)(T *)>
Ptr<T, Free> decode_whole(const ASN1_ITEM *it, const unsigned char *der,
                          size_t len) {
  return Ptr<T, Free>(reinterpret_cast<T *>(UTIL_decodeWhole(it, der, len)));
}

}  // namespace kavo::asn1
#endif

#endif
