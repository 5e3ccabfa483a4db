/*
 * Holds the DER of the ASN.1 types to golden bytes. A table pairs a builder for each object with
 * its expected encoding, and the Golden tests run every row through encoding, decoding,
 * comparison, copying where the type has it, and two outside DER readers. Separate tests cover
 * what a table of good encodings cannot: absent against empty lists, missing required fields,
 * input that is not DER, the tags of a choice, and digests in imprints. Rows pass their objects as
 * void pointers, so the item, builder and free function of a row must all belong to the same type.
 */
#include "core/asn1_types.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/util_err.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kavo::asn1::ImprintPtr;

// Blanks are dropped first, so fixtures can be spaced by element: "30 0D" gives the bytes 0x30 and
// 0x0D. Digits are taken in pairs, and a single one left at the end is ignored.
Bytes from_hex(const std::string &hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(
        std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// High half of the byte first, upper case, no blanks: 0x2B gives "2B". Comparing such strings
// makes a mismatch print as readable DER.
std::string to_hex(const Bytes &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Since der starts out null, ASN1_item_i2d allocates the buffer, which is copied and freed here. A
// failed encoding has a length of zero or less and gives an empty vector, which matches no
// fixture.
Bytes encode(const ASN1_ITEM *it, const void *object) {
  unsigned char *der = nullptr;
  int len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(object), &der, it);
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

// ---- Small building blocks for the fixtures ----

void set_octets(ASN1_OCTET_STRING *s, const std::string &text) {
  // OpenSSL copies the bytes, so the text may be a temporary.
  ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(text.size()));
}

// Only the contents change. The string keeps the type it was created with, hence the tag 0C in the
// golden bytes.
void set_utf8(ASN1_UTF8STRING *s, const std::string &text) {
  ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
}

// V_ASN1_UNDEF leaves the parameters out altogether, so the SHA-1 identifier is 30 07 around the
// OID alone. V_ASN1_NULL would add 05 00 and change every length around it.
void set_alg(X509_ALGOR *alg, int nid) {
  X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr);
}

// An imprint {SHA-1 OID, two digest bytes}: short enough to read in hex.
void fill_imprint(ASN1MessageImprint *imprint, unsigned char b) {
  set_alg(imprint->hashAlgorithm, NID_sha1);
  // Two bytes are no real SHA-1 digest, but the encoding does not tie the length to the algorithm.
  unsigned char digest[2] = {b, b};
  ASN1_OCTET_STRING_set(imprint->hashedMessage, digest, 2);
}

// The caller owns the result. Once pushed on a list it belongs to that list and is freed with the
// object around it.
ASN1MessageImprint *new_imprint(unsigned char b) {
  ASN1MessageImprint *imprint = ASN1MessageImprint_new();
  fill_imprint(imprint, b);
  return imprint;
}

// The extension gets copies of the OID and the value, so both are freed here. It is not critical,
// and as that is the default, DER leaves the flag out: 30 0F holds 11 bytes of OID and the 4 bytes
// 04 02 30 00.
X509_EXTENSION *new_extension() {
  ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.4.1.3516.11.1", 1);
  ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value,
                        reinterpret_cast<const unsigned char *>("\x30\x00"), 2);
  X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  return ext;
}

// The two imprints carry different bytes, so a swap of the fields shows in the encoding. The
// extensions stay absent.
void fill_tbs(ASN1TBSMessage *tbs) {
  fill_imprint(tbs->messageHash, 0x11);
  fill_imprint(tbs->certificate, 0x22);
}

// Sets only what the type requires. Body, combined message and extensions stay absent until a
// fixture adds them.
void fill_signed(ASN1SignedMessage *sm) {
  fill_tbs(sm->tbsMessage);
  set_alg(sm->signatureAlgorithm, NID_sha1WithRSAEncryption);
  set_octets(sm->signature, "S");
}

// Each text is a different letter, so swapped fields show: "i" encodes as 0C 01 69, "n" as 0C 01
// 6E.
void fill_info(ASN1SignedMessageInfo *info) {
  set_utf8(info->id, "i");
  set_utf8(info->name, "n");
  set_utf8(info->sender, "s");
  set_utf8(info->userid, "u");
  set_utf8(info->document, "d");
  fill_imprint(info->signingCertificateHash, 0x33);
}

void fill_encrypted(ASN1EncryptedSignedMessage *esm) {
  fill_info(esm->messageInfo);
  X509_NAME *issuer = X509_NAME_new();
  // OpenSSL picks the string type for MBSTRING_ASC input itself. The golden bytes count on
  // UTF8String, 0C 02 43 41.
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("CA"), -1,
                             -1, 0);
  // X509_NAME_set stores a copy, so the local name still has to be freed.
  X509_NAME_set(&esm->keyEncryptionCertificate->issuer, issuer);
  X509_NAME_free(issuer);
  // Issuer and serial make up the 30 12 in the golden bytes: 15 bytes of name and 3 of 02 01 05
  // are 18, or 0x12.
  ASN1_INTEGER_set(esm->keyEncryptionCertificate->serial, 5);
  set_alg(esm->keyEncryptionAlgorithm, NID_rsaEncryption);
  set_alg(esm->contentEncryptionAlgorithm, NID_des_ede3_cbc);
  set_octets(esm->encryptedKey, "K");
  set_octets(esm->encryptedMessage, "M");
}

template <class T, T *(*New)(), void (*Free)(T *)>
struct Owned {
  T *p = New();
  ~Owned() { Free(p); }
};

// One golden encoding: how to build the object, and its DER.
struct Fixture {
  const char *name;
  const ASN1_ITEM *it;
  // Returns a new object that the test releases through the free member of the same row.
  std::function<void *()> build;
  std::function<void(void *)> free;
  std::function<void *(const void *)> dup;  // empty: the type has none
  const char *der;
};

// GoogleTest finds this by the argument's type and prints the row's name; otherwise it would dump
// the bytes of the struct.
void PrintTo(const Fixture &f, std::ostream *os) { *os << f.name; }

// Wraps a typed free function so that rows of different types fit one table. The cast back is
// valid only for a pointer that was a T * before it became void *, as the builders return it.
template <class T>
std::function<void(void *)> freer(void (*f)(T *)) {
  return [f](void *p) { f(static_cast<T *>(p)); };
}

// The same wrapping for copy functions. The result is a new object, to be freed like the original.
template <class T>
std::function<void *(const void *)> duper(T *(*d)(const T *)) {
  return [d](const void *p) { return d(static_cast<const T *>(p)); };
}

// Imprint {sha1, 1111}: 30 0D 30 07 06 05 2B0E03021A 04 02 1111.
#define IMP(b) "300D 3007 06052B0E03021A 0402" b b
// Two imprints of 15 bytes each make 30, or 0x1E. Any two-imprint sequence has these bytes, so the
// LinkingStep row uses them too.
#define TBS "301E" IMP("11") IMP("22")
// Signature algorithm without parameters (13 bytes) and the signature "S" (3 bytes). With the 32
// bytes of TBS that makes 48, the 0x30 in the length of the minimal signed message.
#define SIGNED_TAIL "300B 06092A864886F70D010105 040153"

// The table is built at the first call, so it does not depend on the order of static
// initialisation, and it stays until the program ends.
const std::vector<Fixture> &fixtures() {
  static const std::vector<Fixture> all = {
      {"MessageImprint", ASN1_ITEM_rptr(ASN1MessageImprint),
       [] { return (void *)new_imprint(0x11); }, freer(ASN1MessageImprint_free),
       duper(ASN1MessageImprint_dup), IMP("11")},
      {"TBSMessageWithoutExtensions", ASN1_ITEM_rptr(ASN1TBSMessage),
       [] {
         auto *t = ASN1TBSMessage_new();
         fill_tbs(t);
         return (void *)t;
       },
       freer(ASN1TBSMessage_free), nullptr, TBS},
      // An empty list is not an absent one: it encodes as 30 00.
      {"TBSMessageWithEmptyExtensions", ASN1_ITEM_rptr(ASN1TBSMessage),
       [] {
         auto *t = ASN1TBSMessage_new();
         fill_tbs(t);
         // The empty list adds two bytes, which takes the outer length from 1E to 20.
         t->extensions = sk_X509_EXTENSION_new_null();
         return (void *)t;
       },
       freer(ASN1TBSMessage_free), nullptr, "3020" IMP("11") IMP("22") "3000"},
      {"TBSMessageWithExtension", ASN1_ITEM_rptr(ASN1TBSMessage),
       [] {
         auto *t = ASN1TBSMessage_new();
         fill_tbs(t);
         t->extensions = sk_X509_EXTENSION_new_null();
         // The list takes over the extension. Its 17 bytes give 30 11 for the list, and 30 + 19 =
         // 49 gives the outer length 0x31.
         sk_X509_EXTENSION_push(t->extensions, new_extension());
         return (void *)t;
       },
       freer(ASN1TBSMessage_free), nullptr,
       "3031" IMP("11") IMP("22") "3011 300F 06092B060104019B3C0B01 04023000"},
      {"TBSCombinedMessageEmpty", ASN1_ITEM_rptr(ASN1TBSCombinedMessage),
       [] { return (void *)ASN1TBSCombinedMessage_new(); },
       freer(ASN1TBSCombinedMessage_free), nullptr, "3002 3000"},
      {"TBSCombinedMessageTwo", ASN1_ITEM_rptr(ASN1TBSCombinedMessage),
       [] {
         auto *c = ASN1TBSCombinedMessage_new();
         // The required list is there after new, so it can be pushed to at once. The elements of a
         // SEQUENCE OF keep the order of the pushes; nothing sorts them.
         sk_ASN1MessageImprint_push(c->tbsMessageHashes, new_imprint(0x11));
         sk_ASN1MessageImprint_push(c->tbsMessageHashes, new_imprint(0x22));
         return (void *)c;
       },
       freer(ASN1TBSCombinedMessage_free), nullptr,
       "3020 301E" IMP("11") IMP("22")},
      {"SignedMessageMinimal", ASN1_ITEM_rptr(ASN1SignedMessage),
       [] {
         auto *s = ASN1SignedMessage_new();
         fill_signed(s);
         return (void *)s;
       },
       freer(ASN1SignedMessage_free), duper(ASN1SignedMessage_dup),
       "3030" TBS SIGNED_TAIL},
      {"SignedMessageFull", ASN1_ITEM_rptr(ASN1SignedMessage),
       [] {
         auto *s = ASN1SignedMessage_new();
         fill_signed(s);
         // This optional field is wrapped in the tag A0, which sets it apart from the signature
         // algorithm that would otherwise follow, a SEQUENCE too. From the inside out: 15 bytes of
         // imprint, 30 0F with it makes 17, 30 11 with that makes 19, or 0x13.
         s->tbsCombinedMessage = ASN1TBSCombinedMessage_new();
         sk_ASN1MessageImprint_push(s->tbsCombinedMessage->tbsMessageHashes,
                                    new_imprint(0x33));
         // The body comes after the signature as 04 04 and the four characters. In all, 32 + 21 +
         // 16 + 6 + 2 = 77 bytes, or 0x4D.
         s->messageBody = ASN1_OCTET_STRING_new();
         set_octets(s->messageBody, "<x/>");
         s->extensions = sk_X509_EXTENSION_new_null();
         return (void *)s;
       },
       freer(ASN1SignedMessage_free), duper(ASN1SignedMessage_dup),
       "304D" TBS "A013 3011 300F" IMP("33") SIGNED_TAIL "0404 3C782F3E 3000"},
      {"LinkingStep", ASN1_ITEM_rptr(ASN1LinkingStep),
       [] {
         auto *l = ASN1LinkingStep_new();
         fill_imprint(l->previousHash, 0x11);
         fill_imprint(l->currentHash, 0x22);
         return (void *)l;
       },
       freer(ASN1LinkingStep_free), nullptr, TBS},
      {"VariableValueInt", ASN1_ITEM_rptr(ASN1VariableValue),
       [] {
         auto *v = ASN1VariableValue_new();
         // The type says which member of the union is in use, so it must agree with the pointer
         // set next. The integer goes out with no wrapper: 300 is 0x012C, hence 02 02 01 2C.
         v->type = ASN1_VARIABLE_INT_VALUE;
         v->value.intValue = ASN1_INTEGER_new();
         ASN1_INTEGER_set(v->value.intValue, 300);
         return (void *)v;
       },
       freer(ASN1VariableValue_free), nullptr, "0202012C"},
      {"VariableValueString", ASN1_ITEM_rptr(ASN1VariableValue),
       [] {
         auto *v = ASN1VariableValue_new();
         // The string has no wrapper either, so the tag 04 alone tells it from an integer.
         v->type = ASN1_VARIABLE_STRING_VALUE;
         v->value.stringValue = ASN1_OCTET_STRING_new();
         set_octets(v->value.stringValue, "abc");
         return (void *)v;
       },
       freer(ASN1VariableValue_free), nullptr, "0403616263"},
      {"MonitorVariable", ASN1_ITEM_rptr(ASN1MonitorVariable),
       [] {
         auto *m = ASN1MonitorVariable_new();
         ASN1_INTEGER_set(m->type, 4);
         // The value object exists after new, but no alternative is chosen in it yet, so type and
         // integer are both set here.
         m->value->type = ASN1_VARIABLE_INT_VALUE;
         m->value->value.intValue = ASN1_INTEGER_new();
         ASN1_INTEGER_set(m->value->value.intValue, 17);
         return (void *)m;
       },
       freer(ASN1MonitorVariable_free), nullptr, "3006 020104 020111"},
      // The worked examples of the monitoring-message format.
      {"MonitorMessageInt", ASN1_ITEM_rptr(ASN1MonitorMessage),
       [] {
         auto *m = ASN1MonitorMessage_new();
         ASN1_INTEGER_set(m->messageType, 1);
         auto *v = ASN1MonitorVariable_new();
         ASN1_INTEGER_set(v->type, 4);
         v->value->type = ASN1_VARIABLE_INT_VALUE;
         v->value->value.intValue = ASN1_INTEGER_new();
         ASN1_INTEGER_set(v->value->value.intValue, 17);
         // The message takes over v. Its 8 bytes give 30 08 for the list; with 3 bytes of message
         // type that is 3 + 10 = 13, or 0x0D.
         sk_ASN1MonitorVariable_push(m->variables, v);
         return (void *)m;
       },
       freer(ASN1MonitorMessage_free), nullptr,
       "300D 020101 3008 3006 020104 020111"},
      {"MonitorMessageString", ASN1_ITEM_rptr(ASN1MonitorMessage),
       [] {
         auto *m = ASN1MonitorMessage_new();
         ASN1_INTEGER_set(m->messageType, 3);
         auto *v = ASN1MonitorVariable_new();
         // 30 is 0x1E, so the type encodes as 02 01 1E and cannot be mistaken for a SEQUENCE tag.
         ASN1_INTEGER_set(v->type, 30);
         v->value->type = ASN1_VARIABLE_STRING_VALUE;
         v->value->value.stringValue = ASN1_OCTET_STRING_new();
         set_octets(v->value->value.stringValue, "abc");
         sk_ASN1MonitorVariable_push(m->variables, v);
         return (void *)m;
       },
       freer(ASN1MonitorMessage_free), nullptr,
       "300F 020103 300A 3008 02011E 0403616263"},
      {"MonitorMessageEmpty", ASN1_ITEM_rptr(ASN1MonitorMessage),
       [] {
         auto *m = ASN1MonitorMessage_new();
         // The list of variables is left as new made it. Being required, it still encodes, as 30
         // 00, and the outer length is 3 + 2 = 5.
         ASN1_INTEGER_set(m->messageType, 2);
         return (void *)m;
       },
       freer(ASN1MonitorMessage_free), nullptr, "3005 020102 3000"},
      {"TBSGroupMember", ASN1_ITEM_rptr(ASN1TBSGroupMember),
       [] {
         auto *g = ASN1TBSGroupMember_new();
         // Both fields are octet strings, so only their order tells them apart; the different
         // letters pin that order down.
         set_octets(g->groupname, "g");
         set_octets(g->orgname, "o");
         return (void *)g;
       },
       freer(ASN1TBSGroupMember_free), nullptr, "3006 040167 04016F"},
      {"SignedMessageInfo", ASN1_ITEM_rptr(ASN1SignedMessageInfo),
       [] {
         auto *i = ASN1SignedMessageInfo_new();
         // Five texts of 3 bytes and an imprint of 15 make 30, or 0x1E.
         fill_info(i);
         return (void *)i;
       },
       freer(ASN1SignedMessageInfo_free), duper(ASN1SignedMessageInfo_dup),
       "301E 0C0169 0C016E 0C0173 0C0175 0C0164" IMP("33")},
      {"EncryptedSignedMessage", ASN1_ITEM_rptr(ASN1EncryptedSignedMessage),
       [] {
         auto *e = ASN1EncryptedSignedMessage_new();
         // The parts add up to 32 + 20 + 13 + 12 + 3 + 3 = 83 bytes, or 0x53.
         fill_encrypted(e);
         return (void *)e;
       },
       freer(ASN1EncryptedSignedMessage_free),
       duper(ASN1EncryptedSignedMessage_dup),
       "3053 301E 0C0169 0C016E 0C0173 0C0175 0C0164" IMP(
           "33") "3012 300D310B300906035504030C024341 020105"
                 "300B 06092A864886F70D010101"
                 "300A 06082A864886F70D0307"
                 "04014B 04014D"},
      {"PlainEntry", ASN1_ITEM_rptr(ASN1PlainOrEncryptedSignedMessage),
       [] {
         auto *p = ASN1PlainOrEncryptedSignedMessage_new();
         // The plain alternative gets no tag of its own, so an entry has the very bytes of the
         // signed message inside it.
         p->type = ASN1_SIGNED_MESSAGE_PLAIN;
         p->value.signedMessage = ASN1SignedMessage_new();
         fill_signed(p->value.signedMessage);
         return (void *)p;
       },
       freer(ASN1PlainOrEncryptedSignedMessage_free),
       duper(ASN1PlainOrEncryptedSignedMessage_dup), "3030" TBS SIGNED_TAIL},
      {"EncryptedEntry", ASN1_ITEM_rptr(ASN1PlainOrEncryptedSignedMessage),
       [] {
         auto *p = ASN1PlainOrEncryptedSignedMessage_new();
         // The tag A0 wraps this alternative. Without it both would begin with 30 and a decoder
         // could not tell them apart. The 85 bytes inside give the length 0x55.
         p->type = ASN1_SIGNED_MESSAGE_ENCRYPTED;
         p->value.encryptedSignedMessage = ASN1EncryptedSignedMessage_new();
         fill_encrypted(p->value.encryptedSignedMessage);
         return (void *)p;
       },
       freer(ASN1PlainOrEncryptedSignedMessage_free),
       duper(ASN1PlainOrEncryptedSignedMessage_dup),
       "A055 3053 301E 0C0169 0C016E 0C0173 0C0175 0C0164" IMP(
           "33") "3012 300D310B300906035504030C024341 020105"
                 "300B 06092A864886F70D010101"
                 "300A 06082A864886F70D0307"
                 "04014B 04014D"},
      {"TBSEncryptedManglerKey", ASN1_ITEM_rptr(ASN1TBSEncryptedManglerKey),
       [] {
         auto *k = ASN1TBSEncryptedManglerKey_new();
         set_octets(k->encryptedKey, "K");
         set_octets(k->aggregateDbId, "D");
         return (void *)k;
       },
       freer(ASN1TBSEncryptedManglerKey_free), nullptr, "3006 04014B 040144"},
      {"SignedEncryptedManglerKey",
       ASN1_ITEM_rptr(ASN1SignedEncryptedManglerKey),
       [] {
         auto *k = ASN1SignedEncryptedManglerKey_new();
         // The nested object exists after new, so its fields are filled in place. The parts make 8
         // + 13 + 15 + 13 + 15 + 3 = 67 bytes, or 0x43.
         set_octets(k->tbsEncryptedManglerKey->encryptedKey, "K");
         set_octets(k->tbsEncryptedManglerKey->aggregateDbId, "D");
         set_alg(k->keyEncryptionAlgorithm, NID_rsaEncryption);
         fill_imprint(k->keyEncryptionCertificate, 0x11);
         set_alg(k->signatureAlgorithm, NID_sha1WithRSAEncryption);
         fill_imprint(k->certificate, 0x22);
         set_octets(k->signature, "S");
         return (void *)k;
       },
       freer(ASN1SignedEncryptedManglerKey_free),
       duper(ASN1SignedEncryptedManglerKey_dup),
       "3043 3006 04014B 040144"
       "300B 06092A864886F70D010101" IMP(
           "11") "300B 06092A864886F70D010105" IMP("22") "040153"},
      {"QCStatementBare", ASN1_ITEM_rptr(ASN1QCStatement),
       [] {
         auto *q = ASN1QCStatement_new();
         // The statement owns the new OID and frees it. In the encoding 1862 takes two bytes, as
         // 14 * 128 + 70: 8E 46.
         q->statementId = OBJ_txt2obj("0.4.0.1862.1.1", 1);
         return (void *)q;
       },
       freer(ASN1QCStatement_free), nullptr, "3008 0606 04008E460101"},
      {"QCStatementWithInfo", ASN1_ITEM_rptr(ASN1QCStatement),
       [] {
         auto *q = ASN1QCStatement_new();
         q->statementId = OBJ_txt2obj("0.4.0.1862.1.1", 1);
         q->statementInfo = ASN1_TYPE_new();
         ASN1_INTEGER *n = ASN1_INTEGER_new();
         ASN1_INTEGER_set(n, 7);
         // ASN1_TYPE_set takes over n, so it is not freed here. The field encodes as the bare
         // integer 02 01 07, which takes the outer length from 8 to 11, or 0x0B.
         ASN1_TYPE_set(q->statementInfo, V_ASN1_INTEGER, n);
         return (void *)q;
       },
       freer(ASN1QCStatement_free), nullptr, "300B 0606 04008E460101 020107"},
  };
  return all;
}

class Golden : public ::testing::TestWithParam<Fixture> {};

// Encoding and decoding are each held to the golden bytes and not just to one another, since an
// encoder and a decoder that share a mistake would still agree.
TEST_P(Golden, EncodesDecodesAndCopiesByteForByte) {
  const Fixture &f = GetParam();
  Bytes want = from_hex(f.der);
  void *object = f.build();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(to_hex(encode(f.it, object)), to_hex(want));

  ASN1_VALUE *decoded = UTIL_decodeWhole(f.it, want.data(), want.size());
  ASSERT_NE(decoded, nullptr) << f.name;
  EXPECT_EQ(to_hex(encode(f.it, decoded)), to_hex(want));
  // One object was built by hand and the other read from bytes, yet they must compare equal.
  EXPECT_EQ(UTIL_compareASNObjects(f.it, object, decoded), 1);
  ASN1_item_free(decoded, f.it);

  // An empty function marks a type without a copy function; the step is then skipped.
  if (f.dup) {
    void *copy = f.dup(object);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(to_hex(encode(f.it, copy)), to_hex(want));
    // Copy and original are both freed, so a copy that shared memory with its original would be
    // freed twice here.
    f.free(copy);
  }
  f.free(object);
}

TEST_P(Golden, RejectsTrailingAndTruncatedInput) {
  Bytes der = from_hex(GetParam().der);
  const ASN1_ITEM *it = GetParam().it;
  // ERR_peek_error reads the oldest entry, so the queue has to be empty for the reason below to be
  // that of this decode.
  ERR_clear_error();
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_EQ(UTIL_decodeWhole(it, longer.data(), longer.size()), nullptr);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), ASN1_R_TOO_LONG);
  // With the last byte cut off, the outer length promises one byte more than there is.
  EXPECT_EQ(UTIL_decodeWhole(it, der.data(), der.size() - 1), nullptr);
  ERR_clear_error();
}

// Two independent DER readers accept every fixture as it stands.
TEST_P(Golden, IndependentDerReadersAgree) {
  kavo::test::TempDir dir;
  std::string path = dir.file("fixture.der");
  Bytes der = from_hex(GetParam().der);
  kavo::test::write_file(path, std::string(der.begin(), der.end()));
  const char *openssl[] = {
      "/usr/bin/openssl", "asn1parse", "-inform", "DER", "-in",
      path.c_str(),       nullptr};
  // asn1parse follows tags and lengths without knowing the type, so it checks the form of the
  // fixture, not the meaning of its fields.
  EXPECT_EQ(UTIL_runProgram(openssl, nullptr, 0, 10), 1);
  const char *dumpasn1[] = {"/usr/bin/dumpasn1", "-z", path.c_str(), nullptr};
  EXPECT_EQ(UTIL_runProgram(dumpasn1, nullptr, 0, 10), 1);
  ERR_clear_error();
}

// The row names become part of the test names, so they must be unique and made up of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllTypes, Golden, ::testing::ValuesIn(fixtures()),
                         [](const auto &info) { return info.param.name; });

// The absent and the empty optional list survive a round trip as such.
TEST(OptionalLists, AbsentAndEmptyStayApart) {
  Bytes absent = from_hex(TBS);
  Bytes empty = from_hex("3020" IMP("11") IMP("22") "3000");
  auto a = kavo::asn1::decode_whole<ASN1TBSMessage, ASN1TBSMessage_free>(
      ASN1_ITEM_rptr(ASN1TBSMessage), absent.data(), absent.size());
  auto e = kavo::asn1::decode_whole<ASN1TBSMessage, ASN1TBSMessage_free>(
      ASN1_ITEM_rptr(ASN1TBSMessage), empty.data(), empty.size());
  ASSERT_TRUE(a && e);
  EXPECT_EQ(a->extensions, nullptr);
  // The 30 00 must come back as a list with no elements. A null here would drop those two bytes
  // when the object is encoded again, and a digest or signature over them would no longer match.
  ASSERT_NE(e->extensions, nullptr);
  EXPECT_EQ(sk_X509_EXTENSION_num(e->extensions), 0);
}

// A required list may be empty but not missing: the row MonitorMessageEmpty, with its 30 00 at the
// end, decodes, while this input ends after the message type.
TEST(Decoding, RequiredListMissingFails) {
  // A monitoring message without its variables.
  Bytes der = from_hex("3003 020101");
  ERR_clear_error();
  EXPECT_EQ(UTIL_decodeWhole(ASN1_ITEM_rptr(ASN1MonitorMessage), der.data(),
                             der.size()),
            nullptr);
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
}

TEST(Encoding, RequiredListMissingFails) {
  // A required list that a caller dropped must not vanish from the DER:
  // the result would be refused by every decoder of the type.
  auto combined =
      kavo::asn1::TBSCombinedMessagePtr(ASN1TBSCombinedMessage_new());
  auto monitor = kavo::asn1::MonitorMessagePtr(ASN1MonitorMessage_new());
  ASSERT_TRUE(combined && monitor);
  ASSERT_TRUE(ASN1_INTEGER_set(monitor->messageType, 1));
  // A null output pointer asks for the length alone. These calls show that both objects encode
  // while their lists are there: 30 02 30 00 is 4 bytes, 30 05 02 01 01 30 00 is 7.
  EXPECT_EQ(i2d_ASN1TBSCombinedMessage(combined.get(), nullptr), 4);
  EXPECT_EQ(i2d_ASN1MonitorMessage(monitor.get(), nullptr), 7);
  // The lists are empty, so freeing the stack alone loses nothing. The pointers are then set to
  // null, or the owners would free the lists again.
  sk_ASN1MessageImprint_free(combined->tbsMessageHashes);
  combined->tbsMessageHashes = nullptr;
  sk_ASN1MonitorVariable_free(monitor->variables);
  monitor->variables = nullptr;
  ERR_clear_error();
  const struct {
    const char *type;
    int length;
  } cases[] = {
      {"ASN1TBSCombinedMessage",
       i2d_ASN1TBSCombinedMessage(combined.get(), nullptr)},
      {"ASN1MonitorMessage", i2d_ASN1MonitorMessage(monitor.get(), nullptr)},
  };
  // Zero and negative lengths both count as a refusal.
  for (const auto &c : cases) EXPECT_LE(c.length, 0) << c.type;
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
}

// OpenSSL's decoders take some BER forms; where a whole input must be one
// object only its DER form is, so the bytes kept are the bytes re-encoded.
TEST(Decoding, OtherEncodingsThanDerAreRefused) {
  // Each input is a good encoding with one thing written another way. 30 81 08 stands for 30 08,
  // 30 80 with 00 00 at the end leaves the length open, 1F 02 01 07 is the integer 7 with its tag
  // 2 in long form, and 10 00 is an empty list that lacks the bit 0x20.
  struct Case {
    const char *what;
    const ASN1_ITEM *it;
    const char *hex;
  } cases[] = {
      {"length in long form", ASN1_ITEM_rptr(ASN1QCStatement),
       "308108 0606 04008E460101"},
      {"indefinite length", ASN1_ITEM_rptr(ASN1QCStatement),
       "3080 0606 04008E460101 0000"},
      {"a short tag in long form in an ANY field",
       ASN1_ITEM_rptr(ASN1QCStatement), "300C 0606 04008E460101 1F020107"},
      {"SEQUENCE OF without its constructed bit",
       ASN1_ITEM_rptr(ASN1TBSMessage), "3020" IMP("11") IMP("22") "1000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes der = from_hex(c.hex);
    ERR_clear_error();
    EXPECT_EQ(UTIL_decodeWhole(c.it, der.data(), der.size()), nullptr);
    // Exactly this one reason from the library is expected, which ties the refusal to the
    // encoding's form and not to some other failure.
    EXPECT_EQ(kavo::test::drain_reasons(&UTIL_error_library),
              std::vector<int>{UTIL_R_NOT_DER});
    ERR_clear_error();
  }
}

TEST(Decoding, ChoiceTellsAlternativesByTag) {
  // The three inputs differ only in their tag: 02 for an integer, 04 for an octet string, and 0C,
  // which belongs to neither alternative.
  Bytes integer = from_hex("020105");
  Bytes string = from_hex("040105");
  Bytes other = from_hex("0C0105");
  auto *i = reinterpret_cast<ASN1VariableValue *>(UTIL_decodeWhole(
      ASN1_ITEM_rptr(ASN1VariableValue), integer.data(), integer.size()));
  auto *s = reinterpret_cast<ASN1VariableValue *>(UTIL_decodeWhole(
      ASN1_ITEM_rptr(ASN1VariableValue), string.data(), string.size()));
  ASSERT_TRUE(i && s);
  EXPECT_EQ(i->type, ASN1_VARIABLE_INT_VALUE);
  EXPECT_EQ(s->type, ASN1_VARIABLE_STRING_VALUE);
  ASN1VariableValue_free(i);
  ASN1VariableValue_free(s);
  EXPECT_EQ(UTIL_decodeWhole(ASN1_ITEM_rptr(ASN1VariableValue), other.data(),
                             other.size()),
            nullptr);
  ERR_clear_error();
}

TEST(New, OptionalsAbsentAndRequiredListsEmpty) {
  auto sm = kavo::asn1::SignedMessagePtr(ASN1SignedMessage_new());
  EXPECT_NE(sm->tbsMessage, nullptr);
  EXPECT_EQ(sm->tbsCombinedMessage, nullptr);
  EXPECT_EQ(sm->messageBody, nullptr);
  EXPECT_EQ(sm->extensions, nullptr);
  EXPECT_EQ(sm->tbsMessage->extensions, nullptr);
  auto mm = kavo::asn1::MonitorMessagePtr(ASN1MonitorMessage_new());
  ASSERT_NE(mm->variables, nullptr);
  EXPECT_EQ(sk_ASN1MonitorVariable_num(mm->variables), 0);
  ASN1VariableValue *v = ASN1VariableValue_new();
  // A new choice has nothing selected, marked by -1, and can be freed in that state.
  EXPECT_EQ(v->type, -1);
  ASN1VariableValue_free(v);
}

// ---- Imprints ----

struct DigestCase {
  const char *name;
  // Held as a function and called in the test, so the digest is looked up when the test runs and
  // not while the table is built.
  const EVP_MD *(*md)();
  const char *der_of_abc;  // the imprint of SHA/MD over "abc"
};

void PrintTo(const DigestCase &c, std::ostream *os) { *os << c.name; }

class Imprints : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Imprints, OfBytesCarryOidWithoutParameters) {
  ImprintPtr imprint(UTIL_hashBytes(GetParam().md(), "abc", 3));
  ASSERT_TRUE(imprint);
  // The expected hex goes through both converters to lose its blanks.
  EXPECT_EQ(to_hex(encode(ASN1_ITEM_rptr(ASN1MessageImprint), imprint.get())),
            to_hex(from_hex(GetParam().der_of_abc)));
}

// The digest must cover tag and length as well as the contents, so it has to equal the digest of
// the five bytes spelled out.
TEST_P(Imprints, OfDerEncodingDigestsTheEncoding) {
  // The DER of the OCTET STRING "abc" is 04 03 61 62 63.
  ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
  set_octets(s, "abc");
  ImprintPtr via_der(UTIL_hashDEREncoding(ASN1_ITEM_rptr(ASN1_OCTET_STRING),
                                          GetParam().md(), s));
  // The literal is split because a, b and c are hex digits: written in one piece, they would be
  // read as part of the escape \x03.
  ImprintPtr via_bytes(UTIL_hashBytes(GetParam().md(),
                                      "\x04\x03"
                                      "abc",
                                      5));
  ASN1_OCTET_STRING_free(s);
  ASSERT_TRUE(via_der && via_bytes);
  EXPECT_EQ(UTIL_compareASNObjects(ASN1_ITEM_rptr(ASN1MessageImprint),
                                   via_der.get(), via_bytes.get()),
            1);
}

// The lengths follow from the digest sizes. For SHA-1, 9 bytes of algorithm and 2 + 20 of digest
// make 31, or 0x1F; for SHA-512, 13 and 2 + 64 make 79, or 0x4F.
INSTANTIATE_TEST_SUITE_P(
    Digests, Imprints,
    ::testing::Values(
        DigestCase{"SHA1", EVP_sha1,
                   "301F 3007 06052B0E03021A 0414"
                   "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        DigestCase{"MD5", EVP_md5,
                   "301E 300A 06082A864886F70D0205 0410"
                   "900150983CD24FB0D6963F7D28E17F72"},
        DigestCase{
            "SHA512", EVP_sha512,
            "304F 300B 0609608648016503040203 0440"
            "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
            "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49"
            "F"}),
    [](const auto &info) { return info.param.name; });

// A null pointer is fine as long as the length is 0, and it gives an imprint like any other input,
// not a failure.
TEST(Imprints, OfNothingIsTheDigestOfZeroBytes) {
  ImprintPtr a(UTIL_hashBytes(EVP_sha512(), nullptr, 0));
  ImprintPtr b(UTIL_hashBytes(EVP_sha512(), "", 0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(UTIL_compareASNObjects(ASN1_ITEM_rptr(ASN1MessageImprint), a.get(),
                                   b.get()),
            1);
}

// The comparison has three results: 1 for equal, 0 for different and -1 for an error. A caller
// that tests only for non-zero would take an error for a match.
TEST(Compare, EqualDifferentAndError) {
  ImprintPtr sha1(UTIL_hashBytes(EVP_sha1(), "abc", 3));
  ImprintPtr sha1_other(UTIL_hashBytes(EVP_sha1(), "abd", 3));
  ImprintPtr md5(UTIL_hashBytes(EVP_md5(), "abc", 3));
  const ASN1_ITEM *it = ASN1_ITEM_rptr(ASN1MessageImprint);
  EXPECT_EQ(UTIL_compareASNObjects(it, sha1.get(), sha1.get()), 1);
  EXPECT_EQ(UTIL_compareASNObjects(it, sha1.get(), sha1_other.get()), 0);
  // Different lengths never match, whatever the prefix.
  EXPECT_EQ(UTIL_compareASNObjects(it, sha1.get(), md5.get()), 0);
  // The same digest with a NULL parameter is another encoding.
  ImprintPtr with_null(ASN1MessageImprint_dup(sha1.get()));
  // Done on a copy, so sha1 stays as it was. The parameter adds 05 00, which turns the 30 07 of
  // the algorithm into 30 09.
  X509_ALGOR_set0(with_null->hashAlgorithm, OBJ_nid2obj(NID_sha1), V_ASN1_NULL,
                  nullptr);
  EXPECT_EQ(UTIL_compareASNObjects(it, sha1.get(), with_null.get()), 0);
  // An object that cannot be encoded.
  ImprintPtr broken(ASN1MessageImprint_new());
  // Takes away a required field. The pointer is set to null so that the owner does not free the
  // string a second time.
  ASN1_OCTET_STRING_free(broken->hashedMessage);
  broken->hashedMessage = nullptr;
  EXPECT_EQ(UTIL_compareASNObjects(it, sha1.get(), broken.get()), -1);
  ERR_clear_error();
}

}  // namespace
