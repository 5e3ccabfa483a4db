// Templates of the system's DER records and the imprint helpers.  The
// order of components, their tags and optionality are the wire format.
#include "core/asn1_types.h"

#include <openssl/asn1t.h>

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"

// OpenSSL leaves a null SEQUENCE OF out of the encoding instead of failing,
// which would yield DER that no decoder of the type accepts.  The required
// lists refuse to encode when they are missing.
template <typename Type, auto List>
int require_list(int operation, ASN1_VALUE **in, const ASN1_ITEM *, void *) {
  // The same callback is called around creating, freeing and decoding a record as well, and 1
  // tells OpenSSL to carry on. The check has to wait for the moment just before encoding, because
  // at the other moments a missing list can be normal, for example while a record is still being
  // put together or is torn down after a failed decode.
  if (operation != ASN1_OP_I2D_PRE) return 1;
  // in points to the pointer to the record, so one dereference gives the record itself, and the
  // member pointer List picks the list to test. Only a null list is refused. An existing list with
  // no items passes and encodes as 30 00, so an ASN1TBSCombinedMessage with an empty list becomes
  // the four bytes 30 02 30 00, which decode again.
  if (reinterpret_cast<Type *>(*in)->*List != nullptr) return 1;
  ERR_raise(ERR_LIB_ASN1, ASN1_R_MISSING_VALUE);
  // For a record that is encoded on its own, this 0 comes back from ASN1_item_i2d as a length of 0
  // instead of a negative number. That is why encode() counts 0 as a failure too.
  return 0;
}

// ASN1_SEQUENCE_cb is a macro and would split the template arguments at their comma, so the
// instance needs a name without one. Giving the record type and the member together also lets the
// compiler check that the list belongs to that record.
static constexpr auto require_imprint_list =
    require_list<ASN1TBSCombinedMessage,
                 &ASN1TBSCombinedMessage::tbsMessageHashes>;
// A monitor message without variables must still carry the list, as an empty one.
// ASN1MonitorMessage_new() provides it, because variables is not optional in the template.
static constexpr auto require_variable_list =
    require_list<ASN1MonitorMessage, &ASN1MonitorMessage::variables>;

// One template drives creating, freeing, decoding and encoding of a record, so a changed line
// alters all four and the bytes peers exchange. An OPT member may be null and then leaves no
// bytes; the required ones must be there. Tags decide where types alone cannot: tbsCombinedMessage
// is an optional SEQUENCE right before another SEQUENCE, signatureAlgorithm, so its explicit [0]
// tells a decoder whether it is present. The encrypted alternative of
// ASN1PlainOrEncryptedSignedMessage has [0] because the plain one is a SEQUENCE too.
// ASN1VariableValue needs no extra tag, as INTEGER and OCTET STRING already differ.
ASN1_SEQUENCE(ASN1MessageImprint) =
    {
        ASN1_SIMPLE(ASN1MessageImprint, hashAlgorithm, X509_ALGOR),
        ASN1_SIMPLE(ASN1MessageImprint, hashedMessage, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ASN1MessageImprint)

        ASN1_SEQUENCE(ASN1TBSMessage) =
            {
                ASN1_SIMPLE(ASN1TBSMessage, messageHash, ASN1MessageImprint),
                ASN1_SIMPLE(ASN1TBSMessage, certificate, ASN1MessageImprint),
                ASN1_SEQUENCE_OF_OPT(ASN1TBSMessage, extensions,
                                     X509_EXTENSION),
} ASN1_SEQUENCE_END(ASN1TBSMessage)

                ASN1_SEQUENCE_cb(ASN1TBSCombinedMessage, require_imprint_list) =
                    {
                        ASN1_SEQUENCE_OF(ASN1TBSCombinedMessage,
                                         tbsMessageHashes, ASN1MessageImprint),
} ASN1_SEQUENCE_END_cb(ASN1TBSCombinedMessage, ASN1TBSCombinedMessage)

                        ASN1_SEQUENCE(ASN1SignedMessage) =
                            {
                                ASN1_SIMPLE(ASN1SignedMessage, tbsMessage,
                                            ASN1TBSMessage),
                                ASN1_EXP_OPT(ASN1SignedMessage,
                                             tbsCombinedMessage,
                                             ASN1TBSCombinedMessage, 0),
                                ASN1_SIMPLE(ASN1SignedMessage,
                                            signatureAlgorithm, X509_ALGOR),
                                ASN1_SIMPLE(ASN1SignedMessage, signature,
                                            ASN1_OCTET_STRING),
                                ASN1_OPT(ASN1SignedMessage, messageBody,
                                         ASN1_OCTET_STRING),
                                ASN1_SEQUENCE_OF_OPT(ASN1SignedMessage,
                                                     extensions,
                                                     X509_EXTENSION),
} ASN1_SEQUENCE_END(ASN1SignedMessage)

                                ASN1_SEQUENCE(ASN1LinkingStep) =
                                    {
                                        ASN1_SIMPLE(ASN1LinkingStep,
                                                    previousHash,
                                                    ASN1MessageImprint),
                                        ASN1_SIMPLE(ASN1LinkingStep,
                                                    currentHash,
                                                    ASN1MessageImprint),
} ASN1_SEQUENCE_END(ASN1LinkingStep)

                                        ASN1_CHOICE(ASN1VariableValue) =
                                            {
                                                ASN1_SIMPLE(ASN1VariableValue,
                                                            value.intValue,
                                                            ASN1_INTEGER),
                                                ASN1_SIMPLE(ASN1VariableValue,
                                                            value.stringValue,
                                                            ASN1_OCTET_STRING),
} ASN1_CHOICE_END(ASN1VariableValue)

                                                ASN1_SEQUENCE(
                                                    ASN1MonitorVariable) =
                                                    {
                                                        ASN1_SIMPLE(
                                                            ASN1MonitorVariable,
                                                            type, ASN1_INTEGER),
                                                        ASN1_SIMPLE(
                                                            ASN1MonitorVariable,
                                                            value,
                                                            ASN1VariableValue),
} ASN1_SEQUENCE_END(ASN1MonitorVariable)

                                                        ASN1_SEQUENCE_cb(
                                                            ASN1MonitorMessage,
                                                            require_variable_list) =
                                                            {
                                                                ASN1_SIMPLE(
                                                                    ASN1MonitorMessage,
                                                                    messageType,
                                                                    ASN1_INTEGER),
                                                                ASN1_SEQUENCE_OF(
                                                                    ASN1MonitorMessage,
                                                                    variables,
                                                                    ASN1MonitorVariable),
} ASN1_SEQUENCE_END_cb(ASN1MonitorMessage, ASN1MonitorMessage)

                                                                ASN1_SEQUENCE(
                                                                    ASN1TBSGroupMember) =
                                                                    {
                                                                        ASN1_SIMPLE(
                                                                            ASN1TBSGroupMember,
                                                                            groupname,
                                                                            ASN1_OCTET_STRING),
                                                                        ASN1_SIMPLE(
                                                                            ASN1TBSGroupMember,
                                                                            orgname,
                                                                            ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ASN1TBSGroupMember)

                                                                        ASN1_SEQUENCE(
                                                                            ASN1SignedMessageInfo) =
                                                                            {
                                                                                ASN1_SIMPLE(
                                                                                    ASN1SignedMessageInfo,
                                                                                    id,
                                                                                    ASN1_UTF8STRING),
                                                                                ASN1_SIMPLE(
                                                                                    ASN1SignedMessageInfo,
                                                                                    name,
                                                                                    ASN1_UTF8STRING),
                                                                                ASN1_SIMPLE(
                                                                                    ASN1SignedMessageInfo,
                                                                                    sender,
                                                                                    ASN1_UTF8STRING),
                                                                                ASN1_SIMPLE(
                                                                                    ASN1SignedMessageInfo,
                                                                                    userid,
                                                                                    ASN1_UTF8STRING),
                                                                                ASN1_SIMPLE(
                                                                                    ASN1SignedMessageInfo,
                                                                                    document,
                                                                                    ASN1_UTF8STRING),
                                                                                ASN1_SIMPLE(
                                                                                    ASN1SignedMessageInfo,
                                                                                    signingCertificateHash,
                                                                                    ASN1MessageImprint),
                                                                                ASN1_SEQUENCE_OF_OPT(
                                                                                    ASN1SignedMessageInfo,
                                                                                    extensions,
                                                                                    X509_EXTENSION),
} ASN1_SEQUENCE_END(ASN1SignedMessageInfo)

                                                                                ASN1_SEQUENCE(
                                                                                    ASN1EncryptedSignedMessage) =
                                                                                    {
                                                                                        ASN1_SIMPLE(
                                                                                            ASN1EncryptedSignedMessage,
                                                                                            messageInfo,
                                                                                            ASN1SignedMessageInfo),
                                                                                        ASN1_SIMPLE(
                                                                                            ASN1EncryptedSignedMessage,
                                                                                            keyEncryptionCertificate,
                                                                                            PKCS7_ISSUER_AND_SERIAL),
                                                                                        ASN1_SIMPLE(
                                                                                            ASN1EncryptedSignedMessage,
                                                                                            keyEncryptionAlgorithm,
                                                                                            X509_ALGOR),
                                                                                        ASN1_SIMPLE(
                                                                                            ASN1EncryptedSignedMessage,
                                                                                            contentEncryptionAlgorithm,
                                                                                            X509_ALGOR),
                                                                                        ASN1_SIMPLE(
                                                                                            ASN1EncryptedSignedMessage,
                                                                                            encryptedKey,
                                                                                            ASN1_OCTET_STRING),
                                                                                        ASN1_SIMPLE(
                                                                                            ASN1EncryptedSignedMessage,
                                                                                            encryptedMessage,
                                                                                            ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ASN1EncryptedSignedMessage)

                                                                                        ASN1_CHOICE(
                                                                                            ASN1PlainOrEncryptedSignedMessage) =
                                                                                            {
                                                                                                ASN1_SIMPLE(
                                                                                                    ASN1PlainOrEncryptedSignedMessage,
                                                                                                    value
                                                                                                        .signedMessage,
                                                                                                    ASN1SignedMessage),
                                                                                                ASN1_EXP(
                                                                                                    ASN1PlainOrEncryptedSignedMessage,
                                                                                                    value
                                                                                                        .encryptedSignedMessage,
                                                                                                    ASN1EncryptedSignedMessage,
                                                                                                    0),
} ASN1_CHOICE_END(ASN1PlainOrEncryptedSignedMessage)

                                                                                                ASN1_SEQUENCE(
                                                                                                    ASN1TBSEncryptedManglerKey) =
                                                                                                    {
                                                                                                        ASN1_SIMPLE(
                                                                                                            ASN1TBSEncryptedManglerKey,
                                                                                                            encryptedKey,
                                                                                                            ASN1_OCTET_STRING),
                                                                                                        ASN1_SIMPLE(
                                                                                                            ASN1TBSEncryptedManglerKey,
                                                                                                            aggregateDbId,
                                                                                                            ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ASN1TBSEncryptedManglerKey)

                                                                                                        ASN1_SEQUENCE(
                                                                                                            ASN1SignedEncryptedManglerKey) =
                                                                                                            {
                                                                                                                ASN1_SIMPLE(
                                                                                                                    ASN1SignedEncryptedManglerKey,
                                                                                                                    tbsEncryptedManglerKey,
                                                                                                                    ASN1TBSEncryptedManglerKey),
                                                                                                                ASN1_SIMPLE(
                                                                                                                    ASN1SignedEncryptedManglerKey,
                                                                                                                    keyEncryptionAlgorithm,
                                                                                                                    X509_ALGOR),
                                                                                                                ASN1_SIMPLE(
                                                                                                                    ASN1SignedEncryptedManglerKey,
                                                                                                                    keyEncryptionCertificate,
                                                                                                                    ASN1MessageImprint),
                                                                                                                ASN1_SIMPLE(
                                                                                                                    ASN1SignedEncryptedManglerKey,
                                                                                                                    signatureAlgorithm,
                                                                                                                    X509_ALGOR),
                                                                                                                ASN1_SIMPLE(
                                                                                                                    ASN1SignedEncryptedManglerKey,
                                                                                                                    certificate,
                                                                                                                    ASN1MessageImprint),
                                                                                                                ASN1_SIMPLE(
                                                                                                                    ASN1SignedEncryptedManglerKey,
                                                                                                                    signature,
                                                                                                                    ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ASN1SignedEncryptedManglerKey)

                                                                                                                ASN1_SEQUENCE(
                                                                                                                    ASN1QCStatement) =
                                                                                                                    {
                                                                                                                        ASN1_SIMPLE(
                                                                                                                            ASN1QCStatement,
                                                                                                                            statementId,
                                                                                                                            ASN1_OBJECT),
                                                                                                                        ASN1_OPT(
                                                                                                                            ASN1QCStatement,
                                                                                                                            statementInfo,
                                                                                                                            ASN1_ANY),
} ASN1_SEQUENCE_END(ASN1QCStatement)

                                                                                                                        ASN1_ITEM_TEMPLATE(
                                                                                                                            ASN1MessageImprints) =
                                                                                                                            ASN1_EX_TEMPLATE_TYPE(
                                                                                                                                ASN1_TFLG_SEQUENCE_OF,
                                                                                                                                0,
                                                                                                                                ASN1MessageImprints,
                                                                                                                                ASN1MessageImprint)
                                                                                                                                ASN1_ITEM_TEMPLATE_END(
                                                                                                                                    ASN1MessageImprints)

                                                                                                                                    IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                                                        ASN1MessageImprint) IMPLEMENT_ASN1_FUNCTIONS(ASN1TBSMessage) IMPLEMENT_ASN1_FUNCTIONS(ASN1TBSCombinedMessage) IMPLEMENT_ASN1_FUNCTIONS(ASN1SignedMessage) IMPLEMENT_ASN1_FUNCTIONS(ASN1LinkingStep)
                                                                                                                                        IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                                                            ASN1VariableValue)
                                                                                                                                            IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                                                                ASN1MonitorVariable)
                                                                                                                                                IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                                                                    ASN1MonitorMessage)
                                                                                                                                                    IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                                                                        ASN1TBSGroupMember)
                                                                                                                                                        IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                                                                            ASN1SignedMessageInfo)
                                                                                                                                                            IMPLEMENT_ASN1_FUNCTIONS(ASN1EncryptedSignedMessage) IMPLEMENT_ASN1_FUNCTIONS(ASN1PlainOrEncryptedSignedMessage) IMPLEMENT_ASN1_FUNCTIONS(
                                                                                                                                                                ASN1TBSEncryptedManglerKey) IMPLEMENT_ASN1_FUNCTIONS(ASN1SignedEncryptedManglerKey) IMPLEMENT_ASN1_FUNCTIONS(ASN1QCStatement)
// OpenSSL's IMPLEMENT_ASN1_DUP_FUNCTION relies on C's implicit void*
// conversion; this is the same (a copy by encoding and decoding) for C++.
#define KAVO_ASN1_DUP(type)                                             \
  type *type##_dup(const type *x) {                                     \
    return static_cast<type *>(ASN1_item_dup(ASN1_ITEM_rptr(type), x)); \
  }

                                                                                                                                                                KAVO_ASN1_DUP(ASN1MessageImprint) KAVO_ASN1_DUP(ASN1SignedMessage) KAVO_ASN1_DUP(ASN1SignedMessageInfo) KAVO_ASN1_DUP(ASN1EncryptedSignedMessage) KAVO_ASN1_DUP(
                                                                                                                                                                    ASN1PlainOrEncryptedSignedMessage)
                                                                                                                                                                    KAVO_ASN1_DUP(
                                                                                                                                                                        ASN1SignedEncryptedManglerKey)

                                                                                                                                                                        namespace {

  using Bytes = kavo::OpenSSLPtr<>;

  // The DER of object in a new buffer, or null (empty encodings included).
  Bytes encode(const ASN1_ITEM *it, const void *object, int *len) {
    // Starting from null asks ASN1_item_i2d to allocate a buffer of the right size. A pointer to
    // existing memory would be written through without a bound and moved past the output, so it
    // could not be freed afterwards.
    unsigned char *der = nullptr;
    *len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(object), &der, it);
    Bytes owned(der);
    // A negative length is an encoder error, and 0 means nothing was written, as when
    // require_list() refuses. Real DER has at least a tag and a length byte, so 0 is never a valid
    // result. Callers can therefore test the pointer alone and turn the length into a size_t
    // without checking its sign.
    if (*len <= 0) return nullptr;
    return owned;
  }

}  // namespace

// Takes input only if it is one value that fills all len bytes and is in the one DER form of that
// value. It works by a round trip: decode, see how far the decoder got, encode again and compare
// with the input. Each failure after the decode frees the value and queues a reason. On success
// the caller owns the value and frees it with ASN1_item_free() and the same template, or with the
// type's own free function.
ASN1_VALUE *UTIL_decodeWhole(const ASN1_ITEM *it, const unsigned char *der,
                             size_t len) {
  // ASN1_item_d2i takes its length as a signed long. A size_t above LONG_MAX would typically turn
  // negative in the cast further down, so it is refused while it can still be reported as too
  // long. Where long has 64 bits the bound is 2^63 - 1; where it has 32 bits, 2147483647.
  if (len > LONG_MAX) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    return nullptr;
  }
  // The decoder moves the pointer it is given, so it gets a copy; der itself must stay at the
  // start, both to measure how much was read and for the comparison at the end.
  const unsigned char *cursor = der;
  ASN1_VALUE *value =
      ASN1_item_d2i(nullptr, &cursor, static_cast<long>(len), it);
  if (value == nullptr) return nullptr;
  // After a successful decode the cursor stands on the first byte behind the value, so the
  // difference cannot be negative. Take 10 bytes beginning 30 06: header and content make 8,
  // consumed is 8 and 2 bytes are reported as trailing.
  size_t consumed = static_cast<size_t>(cursor - der);
  if (consumed != len) {
    ASN1_item_free(value, it);
    ERR_raise_data(ERR_LIB_ASN1, ASN1_R_TOO_LONG, "%zu trailing bytes",
                   len - consumed);
    return nullptr;
  }
  // OpenSSL's decoders also take some BER forms.  Their values re-encode to
  // other bytes (so what was signed is not what is kept), and some to bytes
  // that no longer decode; only the one encoding is taken.
  unsigned char *again = nullptr;
  int again_len = ASN1_item_i2d(value, &again, it);
  // Only a negative length leaves here, and then no buffer was handed out, so just the value needs
  // freeing. A length of 0 would go on to the comparison and fail there, because len is above 0
  // once decoding has succeeded.
  if (again_len < 0) {  // the encoder's own reason is queued
    ASN1_item_free(value, it);
    return nullptr;
  }
  // The lengths are compared first, so memcmp() runs only over two buffers of len bytes each. For
  // example, the octet string 04 81 01 AA spells its length in the long form and decodes without
  // complaint, but encodes again as 04 01 AA: 3 bytes against 4, so it is refused. An indefinite
  // length, 30 80 up to 00 00, is refused too.
  bool canonical = static_cast<size_t>(again_len) == len &&
                   std::memcmp(again, der, len) == 0;
  OPENSSL_free(again);
  // A value refused here may be perfectly readable. Keeping it would let one record exist as
  // several byte strings, and an imprint made later from the value would not match one made from
  // the bytes that arrived.
  if (!canonical) {
    ASN1_item_free(value, it);
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_UTIL_DECODE_WHOLE, UTIL_R_NOT_DER));
  }
  // Encoding this value unchanged gives der back byte for byte, so UTIL_hashDEREncoding() on it
  // yields the same imprint as UTIL_hashBytes() over the input with the same digest. Changing a
  // member ends that.
  return value;
}

// Wraps a digest that has already been computed; nothing is hashed here. The bytes are copied, so
// digest may be a stack buffer of the caller, as it is in UTIL_hashBytes(). The caller owns the
// result and frees it with ASN1MessageImprint_free(). A null md or digest gives null without a
// reason on the error queue.
ASN1MessageImprint *kavo::asn1::imprint_from_digest(const EVP_MD *md,
                                                    const unsigned char *digest,
                                                    size_t len) {
  // The bound on len keeps the later cast to int exact and above all not negative, which
  // ASN1_OCTET_STRING_set would take as a request to measure a C string. It is the limit for
  // digests in general, so passing the length that belongs to md is up to the caller.
  if (md == nullptr || digest == nullptr || len > EVP_MAX_MD_SIZE)
    return nullptr;
  // The digest's own OID, with the parameters absent rather than NULL, so
  // that imprints compare byte for byte across peers.  Objects of
  // OpenSSL's own table are static: set0 may take them as they are.
  ASN1_OBJECT *oid = OBJ_nid2obj(EVP_MD_get_type(md));
  // Two cases are caught: a type number without an object, which gives null, and a digest with the
  // undefined type, for which OBJ_nid2obj returns an object that has no OID bytes. The second
  // would otherwise yield an imprint that names no algorithm. That lookup counts as a success for
  // OpenSSL, so the reason has to be queued here.
  if (oid == nullptr || OBJ_length(oid) == 0) {
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return nullptr;
  }
  // Both members are required in the template, so ASN1MessageImprint_new() creates them along with
  // the record and they can be filled in place. The smart pointer holds the record until it is
  // complete, so leaving early frees it with whatever was set.
  ImprintPtr imprint(ASN1MessageImprint_new());
  // The steps run in order and stop at the first failure, so no member is touched if the
  // allocation failed. V_ASN1_UNDEF leaves the parameters out, where V_ASN1_NULL would add the
  // bytes 05 00. With SHA-256 the algorithm then takes 13 bytes (30 0B, 06 09 and 9 bytes of OID),
  // the digest 34 (04 20 and 32 bytes), and the imprint 2 + 13 + 34 = 49.
  if (!imprint ||
      !X509_ALGOR_set0(imprint->hashAlgorithm, oid, V_ASN1_UNDEF, nullptr) ||
      !ASN1_OCTET_STRING_set(imprint->hashedMessage, digest,
                             static_cast<int>(len)))
    return nullptr;
  return imprint.release();
}

// Hashes n bytes in one go and returns digest and algorithm together as an imprint that the caller
// frees. UTIL_hashDEREncoding() ends here too, so both kinds of imprint are built alike and can be
// compared with each other.
ASN1MessageImprint *UTIL_hashBytes(const EVP_MD *md, const void *bytes,
                                   size_t n) {
  // Null bytes with n of 0 are a legitimate empty message and have a digest like any other, 32
  // bytes long for SHA-256. Null with a length above 0 is refused before anything is read.
  if (md == nullptr || (bytes == nullptr && n != 0)) return nullptr;
  // Sized for the longest digest OpenSSL has, so it fits whatever md is; digest_len then says how
  // much of it counts, 20 bytes for SHA-1 and 32 for SHA-256. The rest is uninitialised and must
  // not be read.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // An empty message may come with a null pointer, which is replaced by a valid address here; with
  // n at 0 no byte is read from it. The last argument picks the default implementation instead of
  // an engine.
  if (!EVP_Digest(bytes == nullptr ? "" : bytes, n, digest, &digest_len, md,
                  nullptr))
    return nullptr;
  return kavo::asn1::imprint_from_digest(md, digest, digest_len);
}

// Makes the imprint of a record: the digest over its complete DER, outer tag and length included.
// The object is encoded on each call, so the caller need not keep its bytes. The template has to
// be the one for the object's real type; the void pointer hides a mix-up from the compiler, and
// the encoder would then read the wrong members.
ASN1MessageImprint *UTIL_hashDEREncoding(const ASN1_ITEM *it, const EVP_MD *md,
                                         const void *object) {
  // A null md is left to UTIL_hashBytes(), which refuses it, so the result is null in that case as
  // well, after an encoding made in vain.
  if (it == nullptr || object == nullptr) return nullptr;
  int len = 0;
  Bytes der = encode(it, object, &len);
  if (!der) return nullptr;
  return UTIL_hashBytes(md, der.get(), static_cast<size_t>(len));
}

// Tells whether two values of the same type are equal by comparing their DER, so that pointers and
// unused memory in the structures play no part. The result has three values: 1 equal, 0 different,
// -1 not comparable because an argument is null or an encoding failed. That is unlike memcmp(),
// where 0 means equal. And since -1 counts as true in C, a caller has to test for 1, not merely
// for non-zero.
int UTIL_compareASNObjects(const ASN1_ITEM *it, const void *a, const void *b) {
  // Two null values are not called equal either; they give -1 just as a single null does.
  if (it == nullptr || a == nullptr || b == nullptr) return -1;
  int len_a = 0;
  int len_b = 0;
  Bytes der_a = encode(it, a, &len_a);
  if (!der_a) return -1;
  Bytes der_b = encode(it, b, &len_b);
  if (!der_b) return -1;
  // Needed before memcmp(), which reads len_a bytes from both buffers and would run past the end
  // of a shorter second one. The INTEGERs 127 and 128 show the case: 02 01 7F is 3 bytes, 02 02 00
  // 80 is 4, so the answer is 0 without looking at the contents.
  if (len_a != len_b) return 0;
  // Turns the result of memcmp() into plain yes or no; its sign, which would tell an order, is
  // dropped. The order of items in a SEQUENCE OF is part of the DER, so two lists with the same
  // imprints in a different order come out as different.
  return std::memcmp(der_a.get(), der_b.get(), static_cast<size_t>(len_a)) == 0
             ? 1
             : 0;
}
