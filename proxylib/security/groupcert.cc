// Organisation groups from the directory and group-membership signatures.
#include "proxylib/security/groupcert.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>

#include "core/asn1_types.h"
#include "core/check.h"
#include "core/dns_client.h"
#include "core/dns_common.h"
#include "core/ptr.h"
#include "core/util_err.h"

// Owns both texts. They must come from OpenSSL's allocator, because GINFO_free hands them to
// OPENSSL_free.
struct GINFO_st {
  char *name;
  char *description;
};

namespace {

using kavo::Ptr;
using OctetStringPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using GroupMemberPtr = Ptr<ASN1TBSGroupMember, ASN1TBSGroupMember_free>;
using GroupCertPtr = Ptr<GROUPCERT, GROUPCERT_free>;

using Text = kavo::OpenSSLPtr<char>;
using Bytes = kavo::OpenSSLPtr<unsigned char>;

// The CERT record data of a membership certificate: the record's
// certificate type (2 bytes), key tag (2) and algorithm (1), then the DER
// OCTET STRING of the signing CA's key identifier, then the signature.
constexpr size_t kCertRecordHeader = 5;

// Makes a NUL-terminated copy of a view that need not be terminated itself. An empty view gives a
// one-byte buffer holding only the NUL; memcpy is skipped then because the view's pointer may be
// null.
Text copy_bytes(std::string_view bytes) {
  Text copy(static_cast<char *>(OPENSSL_malloc(bytes.size() + 1)));
  if (copy) {
    if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
    copy.get()[bytes.size()] = '\0';
  }
  return copy;
}

// One membership certificate from a CERT record's data, or null with
// GROUPCERT_NEW's reason queued.
GroupCertPtr parse_group_cert(std::string_view data) {
  // Exactly 5 bytes pass this test, but leave nothing after the header, so the OCTET STRING
  // decoding below rejects them with the same reason.
  if (data.size() < kCertRecordHeader)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_GROUPCERT_NEW, UTIL_R_INVALID_DATA_RECORD));
  data.remove_prefix(kCertRecordHeader);
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  const unsigned char *end = p + data.size();
  // The decoder moves p past the OCTET STRING, so whatever lies between p and end is the
  // signature. With a 20-byte key identifier in a 283-byte record, 278 bytes follow the header,
  // the OCTET STRING takes 22 (tag, length, 20 bytes) and 256 remain for the signature.
  OctetStringPtr keyid(
      d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(data.size())));
  if (!keyid)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_GROUPCERT_NEW, UTIL_R_INVALID_DATA_RECORD));
  auto cert = static_cast<GROUPCERT *>(OPENSSL_zalloc(sizeof(GROUPCERT)));
  if (!cert)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_GROUPCERT_NEW, ERR_R_MALLOC_FAILURE));
  // From here every early return frees the structure. The zeroed allocation matters:
  // GROUPCERT_free then meets null pointers for the fields not filled yet.
  GroupCertPtr owned(cert);
  size_t length = static_cast<size_t>(end - p);
  // One byte at least, so that an empty signature is still an allocation.
  cert->signature = static_cast<unsigned char *>(OPENSSL_malloc(length + 1));
  if (!cert->signature)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_GROUPCERT_NEW, ERR_R_MALLOC_FAILURE));
  if (length) memcpy(cert->signature, p, length);
  cert->signatureLength = length;
  // Handed over last, after the final step that can fail, so the identifier has one owner at any
  // moment.
  cert->keyIdentifier = keyid.release();
  return owned;
}

// A DNS answer can carry records of other types than the one asked for, such as an alias, and
// those are not membership certificates.
bool is_cert_record(const Q_ANSWER *answer) {
  return answer->dnsClass == DNS_CLASS_IN && answer->type == DNS_TYPE_CERT;
}

// A record with no data or a length of zero or less becomes an empty view. parse_group_cert then
// refuses it as too short, so such a CERT record is an error and is not skipped.
std::string_view data_of(const Q_ANSWER *answer) {
  if (!answer->data || answer->dataLength <= 0) return {};
  return {reinterpret_cast<const char *>(answer->data),
          static_cast<size_t>(answer->dataLength)};
}

// Adapts the typed GINFO functions to the untyped callbacks of the look-up: one turns a record's
// bytes into a group, the other frees one. The cast gives the resulting stack its element type
// back.
STACK_OF(GINFO) * group_list(const std::string &prefix) {
  return reinterpret_cast<STACK_OF(GINFO) *>(DNS_getAllxxxers(
      prefix.c_str(),
      [](const unsigned char *bytes, int len) -> void * {
        return GINFO_create(bytes, len);
      },
      [](void *item) { GINFO_free(static_cast<GINFO *>(item)); }));
}

// Gives createTBS's buffer an owner, so that signing and verifying free it on every path.
Bytes membership_statement(const char *group, const char *org, size_t *len) {
  return Bytes(createTBS(group, org, len));
}

// EVP_DigestVerify of the statement: 1, 0, or -1 on error.
int verify_statement(EVP_PKEY *key, const EVP_MD *md, const unsigned char *tbs,
                     size_t tbs_len, const unsigned char *signature,
                     size_t signature_length) {
  // Each attempt gets its own context, because the digest is fixed at initialisation and the
  // caller tries two of them.
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1)
    return -1;
  int result =
      EVP_DigestVerify(ctx.get(), signature, signature_length, tbs, tbs_len);
  // EVP_DigestVerify can return negative values besides 1 and 0; they are all folded into -1.
  return result == 1 ? 1 : result == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

GINFO *GINFO_new(char *name, char *description) {
  auto info = static_cast<GINFO *>(OPENSSL_zalloc(sizeof(GINFO)));
  if (!info)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_GINFO_NEW, UTIL_R_MALLOC_FAILURE));
  info->name = name;
  info->description = description;
  return info;
}

void GINFO_free(GINFO *info) {
  if (!info) return;
  OPENSSL_free(info->name);
  OPENSSL_free(info->description);
  OPENSSL_free(info);
}

const char *GINFO_peekName(const GINFO *info) {
  KAVO_REQUIRE("GINFO_peekName", info);
  return info->name;
}

const char *GINFO_peekDesc(const GINFO *info) {
  KAVO_REQUIRE("GINFO_peekDesc", info);
  return info->description;
}

GINFO *GINFO_create(const unsigned char *bytes, int len) {
  KAVO_REQUIRE("GINFO_create", bytes || len == 0);
  // A negative length is treated as zero and gives a group with an empty name.
  std::string_view raw(reinterpret_cast<const char *>(bytes),
                       len > 0 ? static_cast<size_t>(len) : 0);
  Text name = copy_bytes(raw);
  if (!name)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_GINFO_CREATE, UTIL_R_MALLOC_FAILURE));
  Text description(DNS_getGroupDescription(name.get()));
  // A group "staff" without a description is shown as "<staff>". The failed look-up is no failure
  // here, and DNS_getGroupDescription leaves nothing of it in the error queue.
  if (!description) {
    std::string bracketed = "<";
    bracketed.append(name.get()).append(">");
    description = copy_bytes(bracketed);
    if (!description)
      return KAVO_FAIL(nullptr,
                       UTILerr(UTIL_F_GINFO_CREATE, UTIL_R_MALLOC_FAILURE));
  }
  // The texts are passed with get() and released only after success. GINFO_new takes them over
  // only when it succeeds; releasing them earlier would leak both when it returns null.
  GINFO *info = GINFO_new(name.get(), description.get());
  if (!info) return nullptr;
  name.release();
  description.release();
  return info;
}

// Also accepts a half-filled certificate, which parse_group_cert relies on when an allocation
// fails.
void GROUPCERT_free(GROUPCERT *cert) {
  if (!cert) return;
  ASN1_OCTET_STRING_free(cert->keyIdentifier);
  OPENSSL_free(cert->signature);
  OPENSSL_free(cert);
}

STACK_OF(GINFO) * DNS_getAllGroups(void) { return group_list("allgroups."); }

STACK_OF(GINFO) * DNS_getGrouplist(const char *org) {
  KAVO_REQUIRE("DNS_getGrouplist", org);
  // For the organisation "acme" the prefix is "groups.acme.".
  return group_list(std::string("groups.") + org + ".");
}

char *DNS_getGroupDescription(const char *group) {
  KAVO_REQUIRE("DNS_getGroupDescription", group);
  // A group without a description is normal: whatever the look-up queued
  // goes, and only the caller's own entries stay.
  kavo::err::Mark mark;
  // For the group "staff" the name starts as "groupdesc.staff." before the zone is applied. When
  // no full name can be formed, the result is null without a look-up.
  std::optional<std::string> name =
      kavo::dns::name_in_zone(std::string("groupdesc.") + group + ".");
  return name ? do_DNS_getString(name->c_str(), 1) : nullptr;
}

STACK_OF(GROUPCERT) *
    DNS_getGroupCertificates(const char *group, const char *org) {
  KAVO_REQUIRE("DNS_getGroupCertificates", group && org);
  // For group "staff" and organisation "acme" this starts from "groupcertall.staff.acme.", the
  // group first. Swapping the two would ask for another membership.
  std::optional<std::string> name = kavo::dns::name_in_zone(
      std::string("groupcertall.") + group + "." + org + ".");
  if (!name) return nullptr;
  kavo::dns::AnswerListPtr answers(DNS_ask(name->c_str(), DNS_TYPE_CERT, 0));
  if (!answers) return nullptr;
  // Stays null until the first CERT record turns up, so an answer without any gives null and not
  // an empty list.
  kavo::GroupCertListPtr certs;
  for (int i = 0; i < sk_Q_ANSWER_num(answers.get()); i++) {
    const Q_ANSWER *answer = sk_Q_ANSWER_value(answers.get(), i);
    if (!answer)
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GETGROUPCERTIFICATES,
                                        UTIL_R_NULL_CERTIFICATE_DATA_RECORD));
    if (!is_cert_record(answer)) continue;
    if (!certs) {
      certs.reset(sk_GROUPCERT_new_null());
      if (!certs)
        return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GETGROUPCERTIFICATES,
                                          UTIL_R_MALLOC_FAILURE));
    }
    GroupCertPtr cert = parse_group_cert(data_of(answer));
    // One unreadable record discards the whole list, including the certificates already parsed,
    // which the list's owner frees. Callers therefore never get a partial list.
    if (!cert)
      return KAVO_FAIL(nullptr,
                       UTILerr(UTIL_F_DNS_GETGROUPCERTIFICATES,
                               UTIL_R_CANNOT_DECODE_GROUP_CERTIFICATE));
    if (!sk_GROUPCERT_push(certs.get(), cert.get()))
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GETGROUPCERTIFICATES,
                                        UTIL_R_CANNOT_ADD_DNS_ANSWER_TO_STACK));
    // The stack owns the certificate once the push has succeeded. Without this release it would be
    // freed here and again with the list.
    cert.release();
  }
  return certs.release();
}

// Signing and verifying both take their bytes from here, so the two names must be encoded in
// exactly this way: group and organisation in separate fields, without their terminating NUL. Any
// change to the encoding makes existing signatures fail to verify.
unsigned char *createTBS(const char *group, const char *org, size_t *len) {
  KAVO_REQUIRE("createTBS", group && org && len);
  GroupMemberPtr statement(ASN1TBSGroupMember_new());
  if (!statement ||
      !ASN1_OCTET_STRING_set(statement->groupname,
                             reinterpret_cast<const unsigned char *>(group),
                             static_cast<int>(strlen(group))) ||
      !ASN1_OCTET_STRING_set(statement->orgname,
                             reinterpret_cast<const unsigned char *>(org),
                             static_cast<int>(strlen(org))))
    return nullptr;
  // A null pointer makes the encoder allocate the buffer itself, which is why it is freed with
  // OPENSSL_free.
  unsigned char *der = nullptr;
  int der_len = i2d_ASN1TBSGroupMember(statement.get(), &der);
  if (der_len <= 0) {
    OPENSSL_free(der);
    return nullptr;
  }
  *len = static_cast<size_t>(der_len);
  return der;
}

int GROUPCERT_verifyMemberSignature(EVP_PKEY *key, const char *group,
                                    const char *org,
                                    const unsigned char *signature,
                                    size_t signature_length) {
  KAVO_REQUIRE("GROUPCERT_verifyMemberSignature",
               key && group && org && signature);
  size_t tbs_len = 0;
  Bytes tbs = membership_statement(group, org, &tbs_len);
  // Without the statement there is nothing to check, so this is an error and not a signature
  // mismatch.
  if (!tbs) return -1;
  // Signatures are made with SHA-512 now; older ones with SHA-1 are still
  // valid.  Before the second attempt the whole queue goes, not only what
  // the first attempt left: the callers' faults name the oldest entry left
  // after a failed check, and that is what the SHA-1 attempt queues.
  if (verify_statement(key, EVP_sha512(), tbs.get(), tbs_len, signature,
                       signature_length) == 1)
    return 1;
  ERR_clear_error();
  // This second result is the one reported. An error in the SHA-512 attempt also leads here, so a
  // -1 from the first attempt can still end as 1 or 0.
  return verify_statement(key, EVP_sha1(), tbs.get(), tbs_len, signature,
                          signature_length);
}

// The digest is the caller's choice, but GROUPCERT_verifyMemberSignature tries only SHA-512 and
// SHA-1, so a signature made with another digest will not be accepted there.
int GROUPCERT_signMember(EVP_PKEY *key, const EVP_MD *md, const char *group,
                         const char *org, unsigned char *signature) {
  KAVO_REQUIRE("GROUPCERT_signMember", key && md && group && org && signature);
  size_t tbs_len = 0;
  Bytes tbs = membership_statement(group, org, &tbs_len);
  if (!tbs) return 0;
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Goes in as the room in the signature buffer, which is why the buffer needs the size that
  // GROUPCERT_memberSignatureLen reports for the same key.
  size_t signature_length = static_cast<size_t>(EVP_PKEY_get_size(key));
  return ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                 EVP_DigestSign(ctx.get(), signature, &signature_length,
                                tbs.get(), tbs_len) == 1
             ? 1
             : 0;
}

int GROUPCERT_memberSignatureLen(EVP_PKEY *key, size_t *len) {
  KAVO_REQUIRE("GROUPCERT_memberSignatureLen", key && len);
  // A key whose size cannot be told gives a length of 0, and the call still returns 1.
  int size = EVP_PKEY_get_size(key);
  *len = size > 0 ? static_cast<size_t>(size) : 0;
  return 1;
}

}  // extern "C"
