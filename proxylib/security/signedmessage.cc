// Signed messages: hashing SOAP bodies and certificates into imprints,
// signing tbsMessage, carrying attachment digests in an extension of
// tbsMessage, and verifying plain and batch signatures.
#include "proxylib/security/signedmessage.h"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"

namespace {

using kavo::asn1::ImprintPtr;

using Bytes = kavo::OpenSSLPtr<>;

using kavo::Ptr;
using ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using ObjectPtr = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using OctetStringPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// Frees the imprints together with the list, so an imprint pushed on a list must have no other
// owner. A null list is allowed, which SIGM_free needs for a half-built SIGM.
void free_imprints(STACK_OF(ASN1MessageImprint) * list) {
  sk_ASN1MessageImprint_pop_free(list, ASN1MessageImprint_free);
}
using ImprintListPtr = Ptr<STACK_OF(ASN1MessageImprint), free_imprints>;

// The DER of object under its item, or null for a failed or empty encoding.
Bytes encode(const ASN1_ITEM *it, const void *object, int *len) {
  // The null start pointer makes OpenSSL allocate the output buffer; with a non-null one it would
  // write into the caller's memory.
  unsigned char *der = nullptr;
  *len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(object), &der, it);
  // Taken over before the length is tested, so the buffer is released on the failure path as well.
  Bytes owned(der);
  if (*len <= 0) return nullptr;
  return owned;
}

// The imprint of the DER of an OCTET STRING holding the n bytes.  The tag
// and length are digested before the content so that a body of many
// megabytes is never copied; the result equals the digest of the DER.
ASN1MessageImprint *hash_body(const EVP_MD *md, const unsigned char *bytes,
                              size_t n) {
  // ASN1_put_object takes the length as an int, so a longer body is refused before the cast could
  // change its value.
  if (n > INT_MAX) return nullptr;
  // Tag and length need at most 6 bytes for an int length. A body of 300 bytes gives 04 82 01 2C,
  // an empty one 04 00.
  unsigned char header[16];
  unsigned char *p = header;
  ASN1_put_object(&p, 0, static_cast<int>(n), V_ASN1_OCTET_STRING,
                  V_ASN1_UNIVERSAL);
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // Header first, content second: together they are the DER of the OCTET STRING. Swapping or
  // dropping the header would give a digest of the bare text, which no longer matches imprints
  // made from the DER. An empty body digests the header alone, so bytes may be null when n is 0.
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
      !EVP_DigestUpdate(ctx.get(), header, static_cast<size_t>(p - header)) ||
      (n > 0 && !EVP_DigestUpdate(ctx.get(), bytes, n)) ||
      !EVP_DigestFinal_ex(ctx.get(), digest, &digest_len))
    return nullptr;
  return kavo::asn1::imprint_from_digest(md, digest, digest_len);
}

// The digest a received signature algorithm stands for: the three that
// peers have ever signed with, nothing else.
const EVP_MD *digest_of_signature(const X509_ALGOR *alg) {
  const ASN1_OBJECT *oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  switch (OBJ_obj2nid(oid)) {
    case NID_sha1WithRSAEncryption:
      return EVP_sha1();
    case NID_sha512WithRSAEncryption:
      return EVP_sha512();
    case NID_md5WithRSAEncryption:
      return EVP_md5();
    default:
      return nullptr;
  }
}

// Accepts plain RSA keys only. An RSA-PSS key has a type id of its own in OpenSSL and is refused,
// as is a null key.
bool is_rsa(const EVP_PKEY *key) {
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

ObjectPtr attachments_oid() {
  // Numeric form only: the OID must never be taken for a registered name.
  return ObjectPtr(OBJ_txt2obj(SIGM_ATTACHMENTS_OID, 1));
}

bool is_attachments_extension(const X509_EXTENSION *ext,
                              const ASN1_OBJECT *oid) {
  return OBJ_cmp(X509_EXTENSION_get_object(const_cast<X509_EXTENSION *>(ext)),
                 oid) == 0;
}

// Removes every attachments extension from list.
void remove_attachment_extensions(STACK_OF(X509_EXTENSION) * list,
                                  const ASN1_OBJECT *oid) {
  // Runs from the end because a deletion shifts the later entries down. With A for attachments and
  // X for another extension, [A, X, A] loses index 2, keeps index 1, loses index 0 and ends as
  // [X]. A null or empty list skips the loop.
  for (int i = sk_X509_EXTENSION_num(list) - 1; i >= 0; --i) {
    if (is_attachments_extension(sk_X509_EXTENSION_value(list, i), oid))
      X509_EXTENSION_free(sk_X509_EXTENSION_delete(list, i));
  }
}

// A new attachments extension holding the DER of the imprints.
ExtensionPtr make_attachments_extension(const STACK_OF(ASN1MessageImprint) *
                                            imprints,
                                        const ASN1_OBJECT *oid) {
  int len = 0;
  Bytes der = encode(ASN1_ITEM_rptr(ASN1MessageImprints), imprints, &len);
  if (!der) return nullptr;
  // An extension value is itself an OCTET STRING, so the DER of the list is wrapped once more;
  // read_attachments undoes the two layers in the opposite order.
  OctetStringPtr value(ASN1_OCTET_STRING_new());
  if (!value || !ASN1_OCTET_STRING_set(value.get(), der.get(), len))
    return nullptr;
  // OpenSSL copies both the OID and the value into the new extension, so the local owners may free
  // theirs. The 0 marks the extension as not critical.
  return ExtensionPtr(
      X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value.get()));
}

// The imprints of the first attachments extension of tbs; an empty list
// when there is none, null when its value is not exactly one list.
ImprintListPtr read_attachments(const ASN1TBSMessage *tbs) {
  ObjectPtr oid = attachments_oid();
  if (!oid) return nullptr;
  // A missing tbsMessage or a missing extension list is treated as "no attachments": the count of
  // a null stack is -1, so the loop does not run and the empty list below is returned.
  STACK_OF(X509_EXTENSION) *extensions = tbs ? tbs->extensions : nullptr;
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION *ext = sk_X509_EXTENSION_value(extensions, i);
    if (!is_attachments_extension(ext, oid.get())) continue;
    const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(ext);
    // Returns at the first match even when decoding fails, so a malformed list gives null and
    // makes the whole read fail instead of passing for a message without attachments.
    return ImprintListPtr(
        reinterpret_cast<STACK_OF(ASN1MessageImprint) *>(UTIL_decodeWhole(
            ASN1_ITEM_rptr(ASN1MessageImprints), ASN1_STRING_get0_data(value),
            static_cast<size_t>(ASN1_STRING_length(value)))));
  }
  return ImprintListPtr(sk_ASN1MessageImprint_new_null());
}

// -1 error, 0 different, 1 equal: imprints match only byte for byte.
int compare_imprints(const ASN1MessageImprint *a, const ASN1MessageImprint *b) {
  return UTIL_compareASNObjects(ASN1_ITEM_rptr(ASN1MessageImprint), a, b);
}

// Signs the DER of tbs with key under md into sm's signature.  Errors
// under CALCULATE_SIGNATURE.
int calculate_signature(ASN1SignedMessage *message, EVP_PKEY *key,
                        const EVP_MD *md) {
  // The bytes signed are the encoding of tbsMessage at this moment. Every field of it, extensions
  // and certificate imprint included, must be final before the call, since a later change makes
  // the signature invalid.
  int tbs_len = 0;
  Bytes tbs =
      encode(ASN1_ITEM_rptr(ASN1TBSMessage), message->tbsMessage, &tbs_len);
  if (!tbs)
    return KAVO_FAIL(0, UTILerr(UTIL_F_CALCULATE_SIGNATURE,
                                UTIL_R_INVALID_MESSAGE_STRUCTURE));
  if (!is_rsa(key))
    return KAVO_FAIL(0, UTILerr(UTIL_F_CALCULATE_SIGNATURE,
                                UTIL_R_UNSUPPORTED_SIGNATURE_ALGORITHM));
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_CALCULATE_SIGNATURE, UTIL_R_MALLOC_FAILURE));
  // The key size is only the upper bound used for the buffer; EVP_DigestSign replaces sig_len with
  // the length it wrote, and that is the length stored. A 2048-bit key gives 256 bytes.
  size_t sig_len = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes sig(static_cast<unsigned char *>(OPENSSL_malloc(sig_len)));
  if (!sig)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_CALCULATE_SIGNATURE, UTIL_R_MALLOC_FAILURE));
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.get(), &sig_len, tbs.get(),
                     static_cast<size_t>(tbs_len)) != 1 ||
      sig_len == 0)
    return KAVO_FAIL(0, UTILerr(UTIL_F_CALCULATE_SIGNATURE,
                                UTIL_R_SIGNATURE_CALCULATION_FAILED));
  // Reached only with a finished signature, so a signing failure leaves the earlier one in place.
  // On a second signing the existing OCTET STRING is reused.
  if (message->signature == nullptr) {
    message->signature = ASN1_OCTET_STRING_new();
    if (message->signature == nullptr)
      return KAVO_FAIL(0, UTILerr(UTIL_F_CALCULATE_SIGNATURE,
                                  UTIL_R_CANNOT_CREATE_SIGNATURE_OCTET_STRING));
  }
  // Hands the buffer over without a copy and frees any previous signature bytes. From here the
  // message owns it, hence the release.
  ASN1_STRING_set0(message->signature, sig.release(),
                   static_cast<int>(sig_len));
  return 1;
}

// Checks signature over data with cert's key under md: 1, 0 or -1.
// Errors under VERIFY_SIGNATURE_VALUE.
int verify_signature_value(const ASN1SignedMessage *message, X509 *cert,
                           const EVP_MD *md) {
  // In a batch the signer signed the combined message and not this tbsMessage, so the data must be
  // chosen by the presence of tbsCombinedMessage. The link from the combined message back to this
  // one is tested separately in check_batch_membership.
  int len = 0;
  Bytes data =
      message->tbsCombinedMessage
          ? encode(ASN1_ITEM_rptr(ASN1TBSCombinedMessage),
                   message->tbsCombinedMessage, &len)
          : encode(ASN1_ITEM_rptr(ASN1TBSMessage), message->tbsMessage, &len);
  if (!data)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_VERIFY_SIGNATURE_VALUE,
                                 UTIL_R_INVALID_MESSAGE_STRUCTURE));
  // Borrowed from the certificate and not freed here. Null means the certificate's key could not
  // be used, which is an error (-1) and not a mismatch (0).
  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (key == nullptr) return -1;
  // The algorithm identifier names RSA; any other key would let the
  // signature be read under another scheme.
  if (!is_rsa(key))
    return KAVO_FAIL(-1, UTILerr(UTIL_F_VERIFY_SIGNATURE_VALUE,
                                 UTIL_R_UNSUPPORTED_SIGNATURE_ALGORITHM));
  if (message->signature == nullptr)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_VERIFY_SIGNATURE_VALUE,
                                 UTIL_R_INVALID_MESSAGE_STRUCTURE));
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx)
    return KAVO_FAIL(
        -1, UTILerr(UTIL_F_VERIFY_SIGNATURE_VALUE, UTIL_R_MALLOC_FAILURE));
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1)
    return -1;
  int rc = EVP_DigestVerify(
      ctx.get(), ASN1_STRING_get0_data(message->signature),
      static_cast<size_t>(ASN1_STRING_length(message->signature)), data.get(),
      static_cast<size_t>(len));
  // OpenSSL may return other values than 1 and 0 for errors; they are folded into -1 so that
  // callers see three outcomes only.
  return rc == 1 ? 1 : rc == 0 ? 0 : -1;
}

// Step 8 of verification: a batch member's own tbsMessage must be among
// the imprints that the batch signature covers.
int check_batch_membership(const ASN1SignedMessage *message, const EVP_MD *md) {
  // Hashed under the digest of the signature algorithm. A listed imprint made with another digest
  // cannot match, because the algorithm is part of the comparison.
  ImprintPtr own(UTIL_hashDEREncoding(ASN1_ITEM_rptr(ASN1TBSMessage), md,
                                      message->tbsMessage));
  if (!own)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                                 UTIL_R_CANNOT_HASH_TBSMESSAGE));
  const STACK_OF(ASN1MessageImprint) *listed =
      message->tbsCombinedMessage->tbsMessageHashes;
  // The position in the batch does not matter and the first equal imprint is enough: with three
  // listed imprints and ours second, the loop ends at i = 1. An imprint that cannot be compared
  // stops the search with -1, even if a later one would have matched. An empty list ends in 0.
  for (int i = 0; i < sk_ASN1MessageImprint_num(listed); ++i) {
    int rc =
        compare_imprints(own.get(), sk_ASN1MessageImprint_value(listed, i));
    if (rc < 0)
      return KAVO_FAIL(-1, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                                   UTIL_R_TBSMESSAGE_HASH_COMPARING_FAILED));
    if (rc == 1) return 1;
  }
  return KAVO_FAIL(0, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                              UTIL_R_TBSMESSAGE_HASH_DOES_NOT_MATCH));
}

// Compares a fresh imprint with the one carried in the message; the
// reasons name what was compared.
int check_imprint(const ASN1MessageImprint *computed,
                  const ASN1MessageImprint *carried, int mismatch,
                  int failure) {
  // A missing carried imprint counts as an error (-1), not as a mismatch (0), so the failure
  // reason is reported for it.
  int rc = carried ? compare_imprints(computed, carried) : -1;
  if (rc == 1) return 1;
  UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE, rc == 0 ? mismatch : failure);
  return rc;
}

// Replaces messageHash by the imprint of the body bytes.
int set_message_hash(SIGM *sm, const unsigned char *body, size_t n,
                     const EVP_MD *md) {
  ASN1TBSMessage *tbs = sm->message->tbsMessage;
  // The new imprint is complete before the old one is freed, so when hashing fails the message
  // keeps its previous messageHash.
  ImprintPtr imprint(hash_body(md, body, n));
  if (!imprint || tbs == nullptr)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_SIGN, UTIL_R_CANNOT_HASH_MESSAGE_BODY));
  ASN1MessageImprint_free(tbs->messageHash);
  tbs->messageHash = imprint.release();
  return 1;
}

// Empties an OCTET STRING whose bytes are not its own, without freeing
// them (ASN1_STRING_set0 would).
void forget_bytes(ASN1_OCTET_STRING *s) {
  s->data = nullptr;
  s->length = 0;
}

// Gives messageBody back its own (empty) storage when its bytes are
// borrowed, so that nothing frees or reallocates them.
void release_borrowed_body(SIGM *sm) {
  // The pointers are compared because messageBody may have been given other bytes since the
  // borrowing. Then those belong to the message and must stay, and only the marker is cleared.
  ASN1_OCTET_STRING *body = sm->message ? sm->message->messageBody : nullptr;
  if (sm->borrowed_body && body &&
      ASN1_STRING_get0_data(body) == sm->borrowed_body)
    forget_bytes(body);
  sm->borrowed_body = nullptr;
}

// A messageBody that exists and holds no borrowed bytes, ready to be set;
// false when memory ran out.
bool own_empty_body(SIGM *sm) {
  if (sm->message->messageBody == nullptr)
    sm->message->messageBody = ASN1_OCTET_STRING_new();
  if (sm->message->messageBody == nullptr) return false;
  release_borrowed_body(sm);
  return true;
}

// Where the body of a signed message's DER is: its last element when that
// is a primitive OCTET STRING (the optional messageBody), with the bytes
// before it.  False when the DER is not one definite-length SEQUENCE of
// well-formed elements ending so.
struct BodySplit {
  const unsigned char *content = nullptr;  // of the outer SEQUENCE
  size_t prefix = 0;                       // content bytes before the body
  // Points into the DER that was split, so it is valid only while that buffer lives. The loop in
  // split_body overwrites it for each element, and it means the body only when the function
  // returned true.
  const unsigned char *body = nullptr;
  size_t body_len = 0;
};

bool split_body(const unsigned char *der, size_t len, BodySplit *out) {
  // ASN1_get_object takes its lengths as long.
  if (len > LONG_MAX) return false;
  const unsigned char *p = der;
  long n = 0;
  int tag = 0, cls = 0;
  // Comparing for exactly V_ASN1_CONSTRUCTED excludes the indefinite form, which adds a bit, and
  // errors, which set 0x80. The last test refuses bytes after the SEQUENCE as well as a SEQUENCE
  // that ends early.
  if (ASN1_get_object(&p, &n, &tag, &cls, static_cast<long>(len)) !=
          V_ASN1_CONSTRUCTED ||
      tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL || p + n != der + len)
    return false;
  const unsigned char *end = p + n, *last = nullptr;
  int last_rc = 0;
  out->content = p;
  // Walks the top-level elements only, stepping over their contents. If the content is 100 bytes
  // and the last element is 04 05 plus 5 bytes, last ends at offset 93, so prefix is 93 and
  // body_len is 5.
  while (p < end) {
    last = p;
    last_rc = ASN1_get_object(&p, &n, &tag, &cls, end - p);
    // 0x80: malformed or too long; 0x21: indefinite length.
    if ((last_rc & 0x80) || last_rc == 0x21 || n > end - p) return false;
    out->body = p;
    out->body_len = static_cast<size_t>(n);
    p += n;
  }
  // A result of 0 means primitive with definite length. A constructed OCTET STRING holds its text
  // in pieces with headers between them, so it cannot be used in place. An empty SEQUENCE leaves
  // last null and fails here too.
  if (!last || last_rc != 0 || tag != V_ASN1_OCTET_STRING ||
      cls != V_ASN1_UNIVERSAL)
    return false;
  out->prefix = static_cast<size_t>(last - out->content);
  return true;
}

// The message of der without its body element (decoded from a copy of
// the few bytes before it under a new SEQUENCE header), or null.
ASN1SignedMessage *decode_without_body(const BodySplit &split) {
  // The size of header and content together. A prefix of 93 bytes needs a 2-byte header and gives
  // 95; one of 200 needs 3 bytes (30 81 C8) and gives 203. The old header cannot be reused,
  // because its length still counts the body.
  int head =
      ASN1_object_size(1, static_cast<int>(split.prefix), V_ASN1_SEQUENCE);
  if (head <= 0 || split.prefix > INT_MAX) return nullptr;
  Bytes copy(static_cast<unsigned char *>(OPENSSL_malloc(head)));
  if (!copy) return nullptr;
  unsigned char *p = copy.get();
  ASN1_put_object(&p, 1, static_cast<int>(split.prefix), V_ASN1_SEQUENCE,
                  V_ASN1_UNIVERSAL);
  memcpy(p, split.content, split.prefix);
  auto message =
      kavo::asn1::decode_whole<ASN1SignedMessage, ASN1SignedMessage_free>(
          ASN1_ITEM_rptr(ASN1SignedMessage), copy.get(),
          static_cast<size_t>(head));
  // If a body is still found in the prefix, the element cut off was something else, so the split
  // is rejected and the caller decodes the message as a whole.
  return message && message->messageBody == nullptr ? message.release()
                                                    : nullptr;
}

}  // namespace

// Starts from zeroed memory, so whichever allocation fails, SIGM_free finds either a valid pointer
// or null in each field.
SIGM *SIGM_new(void) {
  auto *sm = static_cast<SIGM *>(OPENSSL_zalloc(sizeof(SIGM)));
  if (sm != nullptr) {
    sm->message = ASN1SignedMessage_new();
    sm->attachments = sk_ASN1MessageImprint_new_null();
  }
  if (sm == nullptr || sm->message == nullptr || sm->attachments == nullptr) {
    SIGM_free(sm);
    UTILerr(UTIL_F_SIGM_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return sm;
}

void SIGM_free(SIGM *sm) {
  if (sm == nullptr) return;
  // Has to come before the message is freed, since ASN1SignedMessage_free would otherwise free
  // bytes that belong to the caller or lie inside sm->der. The DER buffer goes after the message
  // because the body may point into it.
  release_borrowed_body(sm);
  free_imprints(sm->attachments);
  ASN1SignedMessage_free(sm->message);
  OPENSSL_free(sm->der);
  OPENSSL_free(sm);
}

// A non-zero body stores a copy of the text along with its imprint; zero records the imprint
// alone. The result is unsigned either way: SIGM_sign is a separate step, and the imprint must
// exist before it.
SIGM *SIGM_create(const SoapMessage *message, int body, const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_create", message != nullptr && message->xml != nullptr);
  KAVO_REQUIRE("SIGM_create", md != nullptr);
  kavo::SigmPtr sm(SIGM_new());
  if (!sm) return nullptr;
  int ok = body ? SIGM_setSoapMessage(sm.get(), message->xml,
                                      std::strlen(message->xml), md)
                : SIGM_setSoapMessageHash(sm.get(), message, md);
  return ok ? sm.release() : nullptr;
}

int SIGM_setSoapMessage(SIGM *sm, const char *xml, size_t len,
                        const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_setSoapMessage", sm != nullptr && sm->message != nullptr);
  KAVO_REQUIRE("SIGM_setSoapMessage", xml != nullptr || len == 0);
  KAVO_REQUIRE("SIGM_setSoapMessage", md != nullptr);
  ASN1SignedMessage *message = sm->message;
  if (!own_empty_body(sm))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_SET_SOAP_MESSAGE, ERR_R_MALLOC_FAILURE));
  // The length test comes first so that the cast to int is reached only with a value that fits.
  if (len > INT_MAX ||
      !ASN1_OCTET_STRING_set(message->messageBody,
                             reinterpret_cast<const unsigned char *>(xml),
                             static_cast<int>(len)))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_SET_SOAP_MESSAGE, ERR_R_MALLOC_FAILURE));
  // Hashes the stored copy, so messageBody and messageHash describe the same bytes.
  return SIGM_hashSoapMessage(sm, message->messageBody, md);
}

// Keeps the caller's pointer instead of a copy, so the text must stay alive and unchanged until
// the body is replaced or sm is freed. Changing it after signing would break the match with
// messageHash.
int SIGM_setSoapMessageRef(SIGM *sm, const char *xml, size_t len,
                           const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_setSoapMessageRef",
               sm != nullptr && sm->message != nullptr);
  KAVO_REQUIRE("SIGM_setSoapMessageRef", xml != nullptr || len == 0);
  KAVO_REQUIRE("SIGM_setSoapMessageRef", md != nullptr);
  // An empty text has nothing to borrow, and an oversized one gets the refusal and the error that
  // SIGM_setSoapMessage gives it.
  if (len == 0 || len > INT_MAX) return SIGM_setSoapMessage(sm, xml, len, md);
  ASN1SignedMessage *message = sm->message;
  if (!own_empty_body(sm))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_SET_SOAP_MESSAGE, ERR_R_MALLOC_FAILURE));
  auto *bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(xml));
  ASN1_STRING_set0(message->messageBody, bytes, static_cast<int>(len));
  // Recorded right after the pointer is stored and before hashing can fail, because SIGM_free
  // relies on this marker to leave the caller's text alone.
  sm->borrowed_body = bytes;
  return SIGM_hashSoapMessage(sm, message->messageBody, md);
}

// Leaves messageBody as it was, so a message built this way from a new SIGM can be signed, but
// SIGM_verifySignature needs the body to be present as well.
int SIGM_setSoapMessageHash(SIGM *sm, const SoapMessage *message,
                            const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_setSoapMessageHash",
               sm != nullptr && sm->message != nullptr);
  KAVO_REQUIRE("SIGM_setSoapMessageHash",
               message != nullptr && message->xml != nullptr);
  KAVO_REQUIRE("SIGM_setSoapMessageHash", md != nullptr);
  // Hashed in place: only the imprint is kept, the text is not copied.
  return set_message_hash(sm,
                          reinterpret_cast<const unsigned char *>(message->xml),
                          std::strlen(message->xml), md);
}

// Changes messageHash only; body is read and may belong to another object. An existing signature
// does not cover the new imprint, so the message has to be signed again.
int SIGM_hashSoapMessage(SIGM *sm, const ASN1_OCTET_STRING *body,
                         const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_hashSoapMessage", sm != nullptr && sm->message != nullptr);
  KAVO_REQUIRE("SIGM_hashSoapMessage", body != nullptr && md != nullptr);
  return set_message_hash(sm, ASN1_STRING_get0_data(body),
                          static_cast<size_t>(ASN1_STRING_length(body)), md);
}

// Takes the finished digest of the attachment, with nid naming its hash algorithm. The imprint
// goes to sm->attachments only and enters the signed part when SIGM_sign calls
// SIGM_encodeAttachments, so attachments must be added before signing. Adding the same digest
// twice lists it twice.
int SIGM_addAttachment(SIGM *sm, const unsigned char *digest, size_t len,
                       int nid) {
  KAVO_REQUIRE("SIGM_addAttachment", sm != nullptr && sm->attachments);
  KAVO_REQUIRE("SIGM_addAttachment", digest != nullptr || len == 0);
  ImprintPtr imprint(ASN1MessageImprint_new());
  // V_ASN1_UNDEF leaves the algorithm parameters out instead of writing a NULL. The push comes
  // last, so any earlier failure leaves the list unchanged.
  if (!imprint || len > INT_MAX ||
      !X509_ALGOR_set0(imprint->hashAlgorithm, OBJ_nid2obj(nid), V_ASN1_UNDEF,
                       nullptr) ||
      !ASN1_OCTET_STRING_set(imprint->hashedMessage, digest,
                             static_cast<int>(len)) ||
      !sk_ASN1MessageImprint_push(sm->attachments, imprint.get()))
    return KAVO_FAIL(0,
                     UTILerr(UTIL_F_SIGM_ADD_ATTACHMENT, ERR_R_MALLOC_FAILURE));
  // The list owns the imprint only after a successful push; without this release it would be freed
  // twice.
  imprint.release();
  return 1;
}

// Copies the working list sm->attachments into tbsMessage, which is what gets signed. SIGM_sign
// calls it before computing the signature; calling it afterwards changes the signed bytes whenever
// the list has changed.
int SIGM_encodeAttachments(SIGM *sm) {
  KAVO_REQUIRE("SIGM_encodeAttachments",
               sm != nullptr && sm->message != nullptr);
  ASN1TBSMessage *tbs = sm->message->tbsMessage;
  if (tbs == nullptr) return 0;
  // With no attachments the extension field is removed altogether, which also clears a list left
  // by an earlier signing.
  if (sk_ASN1MessageImprint_num(sm->attachments) <= 0) {
    sk_X509_EXTENSION_pop_free(tbs->extensions, X509_EXTENSION_free);
    tbs->extensions = nullptr;
    return 1;
  }
  ObjectPtr oid = attachments_oid();
  if (!oid) return 0;
  // Built before the old extension is removed, so an encoding failure leaves tbsMessage as it was.
  ExtensionPtr ext = make_attachments_extension(sm->attachments, oid.get());
  if (!ext) return 0;
  if (tbs->extensions == nullptr) {
    tbs->extensions = sk_X509_EXTENSION_new_null();
    if (tbs->extensions == nullptr) return 0;
  }
  // Signing twice (a retry, or a message re-signed after a change) must
  // leave one list of digests, not two that a reader would pick between.
  remove_attachment_extensions(tbs->extensions, oid.get());
  if (!sk_X509_EXTENSION_push(tbs->extensions, ext.get())) return 0;
  // After the push the stack owns the extension.
  ext.release();
  return 1;
}

int SIGM_setSignatureAlgorithm(SIGM *sm, const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_setSignatureAlgorithm",
               sm != nullptr && sm->message != nullptr && md != nullptr);
  ASN1SignedMessage *message = sm->message;
  int sig_nid = NID_undef;
  // Looks up the combined id for digest and RSA, so SHA-512 becomes sha512WithRSAEncryption. The
  // key type is fixed to RSA here, in line with the check in calculate_signature.
  if (!OBJ_find_sigid_by_algs(&sig_nid, EVP_MD_get_type(md), EVP_PKEY_RSA))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_SIGN, UTIL_R_UNSUPPORTED_SIGNATURE_ALGORITHM));
  if (message->signatureAlgorithm == nullptr) {
    message->signatureAlgorithm = X509_ALGOR_new();
    if (message->signatureAlgorithm == nullptr) return 0;
  }
  return X509_ALGOR_set0(message->signatureAlgorithm, OBJ_nid2obj(sig_nid),
                         V_ASN1_UNDEF, nullptr);
}

int SIGM_setCertificateHash(SIGM *sm, X509 *cert, const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_setCertificateHash",
               sm != nullptr && sm->message != nullptr);
  KAVO_REQUIRE("SIGM_setCertificateHash", cert != nullptr && md != nullptr);
  ASN1TBSMessage *tbs = sm->message->tbsMessage;
  // The imprint covers the DER of the complete certificate and not just its key, so a renewed
  // certificate with the same key gives a different imprint and fails verification of older
  // messages.
  ImprintPtr imprint(UTIL_hashDEREncoding(ASN1_ITEM_rptr(X509), md, cert));
  if (!imprint || tbs == nullptr) return 0;
  // Freed only once the replacement exists; on failure the old imprint stays.
  ASN1MessageImprint_free(tbs->certificate);
  tbs->certificate = imprint.release();
  return 1;
}

// Expects messageHash to have been set already by one of the SOAP setters, as nothing here
// computes it. The attachments and the certificate imprint are part of tbsMessage and so are
// written before the signature is calculated. A failure part way leaves the earlier steps applied;
// a repeated call redoes them all.
int SIGM_sign(SIGM *sm, EVP_PKEY *key, X509 *cert, const EVP_MD *md) {
  KAVO_REQUIRE("SIGM_sign", sm != nullptr && sm->message != nullptr);
  KAVO_REQUIRE("SIGM_sign", key != nullptr && cert != nullptr);
  KAVO_REQUIRE("SIGM_sign", md != nullptr);
  ASN1SignedMessage *message = sm->message;
  // A message signed here stands alone, never as a batch member.
  ASN1TBSCombinedMessage_free(message->tbsCombinedMessage);
  // Cleared because verification takes a non-null tbsCombinedMessage as the signed data; a stale
  // one would make it ignore the new signature's real subject.
  message->tbsCombinedMessage = nullptr;
  if (message->tbsMessage == nullptr) {
    message->tbsMessage = ASN1TBSMessage_new();
    if (message->tbsMessage == nullptr) return 0;
  }
  if (!SIGM_encodeAttachments(sm)) return 0;
  if (!SIGM_setSignatureAlgorithm(sm, md)) return 0;
  if (!SIGM_setCertificateHash(sm, cert, md))
    return KAVO_FAIL(0,
                     UTILerr(UTIL_F_SIGM_SIGN, UTIL_R_CANNOT_HASH_CERTIFICATE));
  if (!calculate_signature(message, key, md))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_SIGN, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  return 1;
}

// Returns the length, or 0 with *out null on failure. On success the caller owns the buffer and
// frees it with OPENSSL_free. Attachments added since the last SIGM_encodeAttachments are not in
// the output.
int SIGM_writeToDER(const SIGM *sm, unsigned char **out) {
  KAVO_REQUIRE("SIGM_writeToDER", sm != nullptr && out != nullptr);
  *out = nullptr;
  int len = 0;
  Bytes der = encode(ASN1_ITEM_rptr(ASN1SignedMessage), sm->message, &len);
  if (!der)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_WRITE_TO_DER, UTIL_R_INVALID_MESSAGE_STRUCTURE));
  *out = der.release();
  return len;
}

SIGM *SIGM_readFromDER(const unsigned char *der, size_t len) {
  KAVO_REQUIRE("SIGM_readFromDER", der != nullptr || len == 0);
  auto message =
      kavo::asn1::decode_whole<ASN1SignedMessage, ASN1SignedMessage_free>(
          ASN1_ITEM_rptr(ASN1SignedMessage), der, len);
  if (!message) return nullptr;
  // The list is rebuilt from the signed extension, so the attachments seen later are the ones the
  // signature covers.
  ImprintListPtr attachments = read_attachments(message->tbsMessage);
  if (!attachments) return nullptr;
  kavo::SigmPtr sm(SIGM_new());
  if (!sm) return nullptr;
  // SIGM_new made an empty message and an empty list; both are freed before the decoded ones take
  // their place, or they would leak.
  ASN1SignedMessage_free(sm->message);
  sm->message = message.release();
  free_imprints(sm->attachments);
  sm->attachments = attachments.release();
  return sm.release();
}

SIGM *SIGM_readFromOwnedDER(unsigned char *der, size_t len) {
  KAVO_REQUIRE("SIGM_readFromOwnedDER", der != nullptr || len == 0);
  // Takes ownership at once, so the buffer is freed on every failing path and the caller must not
  // touch it after the call, whatever the result.
  Bytes owned(der);
  BodySplit split;
  kavo::Ptr<ASN1SignedMessage, ASN1SignedMessage_free> message;
  if (split_body(der, len, &split)) message.reset(decode_without_body(split));
  // Anything else (no body, a BER body) takes the ordinary road.
  if (!message) {
    // Drops what the failed trial decoding queued, so that only errors of the full decoding
    // remain. It empties the thread's whole error queue, earlier entries included.
    ERR_clear_error();
    // This route copies what it needs, and the buffer is freed when owned goes out of scope after
    // the call.
    return SIGM_readFromDER(der, len);
  }
  message->messageBody = ASN1_OCTET_STRING_new();
  if (!message->messageBody) return nullptr;
  auto *body = const_cast<unsigned char *>(split.body);
  // The body points into the DER buffer instead of being copied, which is the gain of this route
  // for large messages. Until sm takes over, each exit must detach these bytes first.
  ASN1_STRING_set0(message->messageBody, body,
                   static_cast<int>(split.body_len));
  ImprintListPtr attachments = read_attachments(message->tbsMessage);
  kavo::SigmPtr sm(attachments ? SIGM_new() : nullptr);
  if (!sm) {
    // Without this the message's destructor would free an address in the middle of the DER buffer.
    forget_bytes(message->messageBody);
    return nullptr;
  }
  ASN1SignedMessage_free(sm->message);
  sm->message = message.release();
  // The marker and the buffer move together: borrowed_body keeps the body from being freed on its
  // own, and sm->der keeps its memory alive until SIGM_free.
  sm->borrowed_body = body;
  sm->der = owned.release();
  free_imprints(sm->attachments);
  sm->attachments = attachments.release();
  return sm.release();
}

// Goes through DER and back, which gives a copy independent of raw and also fills sm->attachments
// from the extension; a plain duplicate of the structure would leave that list empty.
SIGM *SIGM_createFromRaw(const ASN1SignedMessage *raw) {
  KAVO_REQUIRE("SIGM_createFromRaw", raw != nullptr);
  int len = 0;
  Bytes der = encode(ASN1_ITEM_rptr(ASN1SignedMessage), raw, &len);
  if (!der)
    return KAVO_FAIL(
        nullptr, UTILerr(UTIL_F_SIGM_CREATE_FROM_RAW, ERR_R_MALLOC_FAILURE));
  return SIGM_readFromDER(der.get(), static_cast<size_t>(len));
}

ASN1SignedMessage *SIGM_getRaw(const SIGM *sm) {
  KAVO_REQUIRE("SIGM_getRaw", sm != nullptr && sm->message != nullptr);
  // The copy has its own body bytes even when sm only borrows them, so it may outlive sm. The
  // caller frees it.
  ASN1SignedMessage *copy = ASN1SignedMessage_dup(sm->message);
  if (copy == nullptr) UTILerr(UTIL_F_SIGM_GET_RAW, ERR_R_MALLOC_FAILURE);
  return copy;
}

SoapMessage *SIGM_getSoapMessage(const SIGM *sm) {
  KAVO_REQUIRE("SIGM_getSoapMessage", sm != nullptr && sm->message);
  const ASN1_OCTET_STRING *body = sm->message->messageBody;
  // A body that is present but empty is reported like a missing one.
  if (body == nullptr || ASN1_STRING_length(body) <= 0)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_SIGM_GET_SOAP_MESSAGE,
                                      UTIL_R_SOAP_MESSAGE_NOT_FOUND));
  return SOAPM_newFromXml(
      reinterpret_cast<const char *>(ASN1_STRING_get0_data(body)),
      static_cast<size_t>(ASN1_STRING_length(body)));
}

int SIGM_isBatchSignature(const SIGM *sm) {
  KAVO_REQUIRE("SIGM_isBatchSignature", sm != nullptr && sm->message);
  return sm->message->tbsCombinedMessage != nullptr ? 1 : 0;
}

// The pointer belongs to sm and becomes invalid when the certificate imprint is replaced or sm is
// freed. Null when there is no tbsMessage or no imprint.
ASN1MessageImprint *SIGM_peekCertificateHash(const SIGM *sm) {
  KAVO_REQUIRE("SIGM_peekCertificateHash", sm != nullptr && sm->message);
  const ASN1TBSMessage *tbs = sm->message->tbsMessage;
  return tbs ? tbs->certificate : nullptr;
}

// Returns the DER of the whole imprint, algorithm included, and not the bare digest. The caller
// owns the buffer; *len stays 0 on failure.
unsigned char *SIGM_getCertificateHash(const SIGM *sm, int *len) {
  KAVO_REQUIRE("SIGM_getCertificateHash", sm != nullptr && len != nullptr);
  *len = 0;
  const ASN1MessageImprint *imprint = SIGM_peekCertificateHash(sm);
  int n = 0;
  Bytes der = imprint ? encode(ASN1_ITEM_rptr(ASN1MessageImprint), imprint, &n)
                      : nullptr;
  if (!der)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_SIGM_GET_CERTIFICATE_HASH,
                                      ERR_R_MALLOC_FAILURE));
  *len = n;
  return der.release();
}

int SIGM_numAttachments(const SIGM *sm) {
  KAVO_REQUIRE("SIGM_numAttachments", sm != nullptr);
  // A null stack counts as -1, which is turned into 0 so that callers can use the result as a loop
  // bound.
  int n = sk_ASN1MessageImprint_num(sm->attachments);
  return n > 0 ? n : 0;
}

// Returns the NID of the hash algorithm, or 0 on failure. The data handed out points into sm and
// must not be freed; data and len may each be null when not wanted.
int SIGM_peekAttachment(const SIGM *sm, int index, const unsigned char **data,
                        size_t *len) {
  KAVO_REQUIRE("SIGM_peekAttachment", sm != nullptr);
  if (index < 0 || index >= SIGM_numAttachments(sm))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_SIGM_PEEK_ATTACHMENT, UTIL_R_INVALID_ARGUMENT));
  const ASN1MessageImprint *imprint =
      sk_ASN1MessageImprint_value(sm->attachments, index);
  const ASN1_OBJECT *oid = nullptr;
  if (imprint->hashAlgorithm != nullptr)
    X509_ALGOR_get0(&oid, nullptr, nullptr, imprint->hashAlgorithm);
  int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
  // NID_undef is 0, the same as the failure result, so an algorithm OpenSSL does not know has to
  // be reported as an error here.
  if (imprint->hashedMessage == nullptr || nid == NID_undef)
    return KAVO_FAIL(0, UTILerr(UTIL_F_SIGM_PEEK_ATTACHMENT,
                                UTIL_R_INVALID_ATTACHMENT_HASH));
  if (data) *data = ASN1_STRING_get0_data(imprint->hashedMessage);
  if (len)
    *len = static_cast<size_t>(ASN1_STRING_length(imprint->hashedMessage));
  return nid;
}

// Answers whether the message lists this digest, in any position. It does not look at the
// signature, so the answer carries weight only together with a successful SIGM_verifySignature.
int SIGM_verifyAttachment(const SIGM *sm, const unsigned char *digest,
                          size_t len, int nid) {
  KAVO_REQUIRE("SIGM_verifyAttachment", sm != nullptr);
  KAVO_REQUIRE("SIGM_verifyAttachment", digest != nullptr || len == 0);
  const ASN1_OBJECT *wanted = OBJ_nid2obj(nid);
  if (wanted == nullptr) return 0;
  for (int i = 0; i < sk_ASN1MessageImprint_num(sm->attachments); ++i) {
    const ASN1MessageImprint *imprint =
        sk_ASN1MessageImprint_value(sm->attachments, i);
    // Incomplete entries are passed over, so one of them does not hide a matching entry later in
    // the list.
    if (imprint->hashAlgorithm == nullptr || imprint->hashedMessage == nullptr)
      continue;
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, imprint->hashAlgorithm);
    const ASN1_OCTET_STRING *bytes = imprint->hashedMessage;
    // The algorithm must match too, and its parameters are ignored, unlike in compare_imprints.
    // The length is tested before memcmp, so a shorter listed digest is never read past its end.
    if (oid != nullptr && OBJ_cmp(oid, wanted) == 0 &&
        static_cast<size_t>(ASN1_STRING_length(bytes)) == len &&
        (len == 0 ||
         std::memcmp(ASN1_STRING_get0_data(bytes), digest, len) == 0))
      return 1;
  }
  return 0;
}

// Returns 1 for valid, 0 for a mismatch and -1 when the check could not be made, so callers must
// test for 1 and not for non-zero. The signature covers only imprints; the body and the
// certificate are therefore tied to it by hashing them again first.
int SIGM_verifySignature(const SIGM *sm, X509 *cert) {
  KAVO_REQUIRE("SIGM_verifySignature", sm != nullptr && sm->message);
  KAVO_REQUIRE("SIGM_verifySignature", cert != nullptr);
  const ASN1SignedMessage *message = sm->message;
  if (message->messageBody == nullptr)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                                 UTIL_R_SOAP_MESSAGE_NOT_FOUND));
  if (message->signatureAlgorithm == nullptr || message->tbsMessage == nullptr)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                                 UTIL_R_XML_INVALID_MESSAGE_STRUCTURE));
  const EVP_MD *md = digest_of_signature(message->signatureAlgorithm);
  if (md == nullptr)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                                 UTIL_R_UNSUPPORTED_SIGNATURE_ALGORITHM));
  const ASN1TBSMessage *tbs = message->tbsMessage;

  ImprintPtr body_hash(
      hash_body(md, ASN1_STRING_get0_data(message->messageBody),
                static_cast<size_t>(ASN1_STRING_length(message->messageBody))));
  if (!body_hash)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                                 UTIL_R_CANNOT_HASH_MESSAGE_BODY));
  int rc = check_imprint(body_hash.get(), tbs->messageHash,
                         UTIL_R_MESSAGE_HASH_DOES_NOT_MATCH,
                         UTIL_R_MESSAGE_HASH_COMPARING_FAILED);
  if (rc != 1) return rc;

  ImprintPtr cert_hash(UTIL_hashDEREncoding(ASN1_ITEM_rptr(X509), md, cert));
  if (!cert_hash)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_SIGM_VERIFY_SIGNATURE,
                                 UTIL_R_CANNOT_HASH_CERTIFICATE));
  // Binds the message to exactly this certificate: a different one holding the same key is refused
  // here, although the signature itself would verify.
  rc = check_imprint(cert_hash.get(), tbs->certificate,
                     UTIL_R_CERTIFICATE_HASH_DOES_NOT_MATCH,
                     UTIL_R_CERTIFICATE_HASH_COMPARING_FAILED);
  if (rc != 1) return rc;

  // In a batch the signature covers a list of imprints, so this message counts as signed only if
  // its own tbsMessage is among them. Without this step a valid batch signature could be paired
  // with an unrelated tbsMessage.
  if (message->tbsCombinedMessage != nullptr) {
    rc = check_batch_membership(message, md);
    if (rc != 1) return rc;
  }
  // The last link: tbsMessage is known to match body and certificate, and here it, or the batch
  // list that contains it, is checked against the signature.
  return verify_signature_value(message, cert, md);
}
