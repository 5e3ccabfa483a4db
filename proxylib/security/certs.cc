// Certificate look-ups and readers.
#include "proxylib/security/certs.h"

#include <cstring>
#include <string_view>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "core/check.h"
#include "core/util_err.h"

namespace {

using kavo::Ptr;
using kavo::asn1::ImprintPtr;
using OctetStringPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using StringPtr = Ptr<ASN1_STRING, ASN1_STRING_free>;
using AuthorityKeyIdPtr = Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;

// Decoding a broken extension queues OpenSSL's reasons; the readers report
// a missing or unreadable extension only by their result, so the queue is
// put back as it was (kavo::err::Mark).

template <class T>
T *decode_extension(X509_EXTENSION *extension) {
  // X509V3_EXT_d2i picks the decoder from the extension's own NID and returns an untyped pointer,
  // so T must be the type that belongs to that NID; nothing checks it here. The caller owns the
  // result, which is null when the value does not parse.
  return static_cast<T *>(X509V3_EXT_d2i(extension));
}

// A view into the string's own memory, usable only while s lives. Null and zero-length strings
// both give an empty view, so callers test just one condition.
std::string_view bytes_of(const ASN1_STRING *s) {
  if (!s || ASN1_STRING_length(s) <= 0) return {};
  return {reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

// A NUL-terminated copy of the string's bytes for the readers that hand
// out C texts.  Empty, or holding a NUL (a C text would end early and
// compare equal to a shorter name), gives null with nothing queued.
char *text_copy(const ASN1_STRING *s, int function, kavo::err::Site at = {}) {
  std::string_view bytes = bytes_of(s);
  if (bytes.empty() || bytes.find('\0') != std::string_view::npos)
    return nullptr;
  // One byte more than the text for the terminator: an 11-byte name takes 12. The caller releases
  // the copy with OPENSSL_free.
  char *copy = static_cast<char *>(OPENSSL_malloc(bytes.size() + 1));
  if (!copy)
    return KAVO_FAIL(nullptr, ERR_UTIL_error(function, ERR_R_MALLOC_FAILURE,
                                             at.file, at.line));
  memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return copy;
}

// The first entry of the attribute whose text converts to the wanted
// string type.
void read_name_entry(X509_NAME *name, int nid, unsigned long mask,
                     ASN1_STRING **out) {
  *out = nullptr;
  if (!name) return;
  kavo::err::Mark keep_queue;
  // The search starts before the first entry (-1) and goes on after index i. An entry that does
  // not convert is passed over, and a negative index ends the loop with *out still null.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING *data =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (!data) continue;
    ASN1_STRING *converted = nullptr;
    // The result is the type of the new string, so above 0 is success. The mask names the one type
    // allowed: with B_ASN1_PRINTABLESTRING a value holding '@' fails and the next entry is tried.
    if (ASN1_mbstring_copy(&converted, ASN1_STRING_get0_data(data),
                           ASN1_STRING_length(data),
                           CERT_stringTypeToMbFlag(data), mask) > 0) {
      *out = converted;
      return;
    }
    ASN1_STRING_free(converted);
  }
}

// Runs one of the CERT_getName... readers on the subject and turns its string into a C text. The
// reader's string is owned here and freed on return, which is fine because text_copy makes its own
// copy. The subject name still belongs to the certificate and is not freed.
char *subject_text(X509 *cert, void (*reader)(X509_NAME *, ASN1_STRING **),
                   int function) {
  if (!cert) return nullptr;
  ASN1_STRING *value = nullptr;
  reader(X509_get_subject_name(cert), &value);
  StringPtr owned(value);
  return text_copy(value, function);
}

OctetStringPtr subject_key_id(X509 *cert) {
  ASN1_OCTET_STRING *ski = nullptr;
  CERT_readKeyIdsAndDnsName(cert, &ski, nullptr, nullptr);
  return OctetStringPtr(ski);
}

OctetStringPtr authority_key_id(X509 *cert) {
  ASN1_OCTET_STRING *aki = nullptr;
  CERT_readKeyIdsAndDnsName(cert, nullptr, &aki, nullptr);
  return OctetStringPtr(aki);
}

}  // namespace

extern "C" {

// Tells ASN1_mbstring_copy how the bytes of s are encoded. PrintableString is a subset of ASCII
// and so also valid UTF-8; BMPString has two bytes a character and UniversalString four. Other
// types are read as one byte a character.
int CERT_stringTypeToMbFlag(const ASN1_STRING *s) {
  switch (ASN1_STRING_type(s)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
      return MBSTRING_UTF8;
    case V_ASN1_UNIVERSALSTRING:
      return MBSTRING_UNIV;
    case V_ASN1_BMPSTRING:
      return MBSTRING_BMP;
    default:
      return MBSTRING_ASC;
  }
}

// Fetches up to three values in one pass over the extensions; a null out pointer means that value
// is not wanted. Wanted outputs are set to null first, so null afterwards means absent or
// unreadable. The strings handed out are new and belong to the caller.
void CERT_readKeyIdsAndDnsName(X509 *cert, ASN1_OCTET_STRING **subject_key_id,
                               ASN1_OCTET_STRING **authority_key_id,
                               ASN1_IA5STRING **dns_name) {
  KAVO_REQUIRE("CERT_readKeyIdsAndDnsName", cert);
  if (subject_key_id) *subject_key_id = nullptr;
  if (authority_key_id) *authority_key_id = nullptr;
  if (dns_name) *dns_name = nullptr;
  kavo::err::Mark keep_queue;
  // A null *subject_key_id cannot tell "none yet" from "first one unreadable", so this flag keeps
  // a later duplicate from replacing a broken first one.
  bool ski_seen = false;
  for (int i = 0; i < X509_get_ext_count(cert); i++) {
    X509_EXTENSION *extension = X509_get_ext(cert, i);
    switch (OBJ_obj2nid(X509_EXTENSION_get_object(extension))) {
      case NID_subject_key_identifier:
        // Only the first counts, readable or not.
        if (!subject_key_id || ski_seen) break;
        ski_seen = true;
        *subject_key_id = decode_extension<ASN1_OCTET_STRING>(extension);
        break;
      case NID_authority_key_identifier: {
        // Unlike the subject key identifier, this tests the output itself, so a later extension is
        // still tried when an earlier one gave no key id.
        if (!authority_key_id || *authority_key_id) break;
        AuthorityKeyIdPtr akid(decode_extension<AUTHORITY_KEYID>(extension));
        // The keyid field is optional: an authority key identifier may hold only issuer and serial
        // number, and then the output stays null. The value is duplicated because akid frees its
        // own on leaving the case.
        if (akid && akid->keyid)
          *authority_key_id = ASN1_OCTET_STRING_dup(akid->keyid);
        break;
      }
      case NID_subject_alt_name: {
        if (!dns_name || *dns_name) break;
        GeneralNamesPtr names(decode_extension<GENERAL_NAMES>(extension));
        // Other kinds of name are skipped: with an iPAddress first and a dNSName second, the
        // second is taken. The inner break leaves only this loop; the remaining extensions are
        // still visited.
        for (int j = 0; names && j < sk_GENERAL_NAME_num(names.get()); j++) {
          const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names.get(), j);
          if (gn && gn->type == GEN_DNS && gn->d.dNSName) {
            *dns_name = ASN1_STRING_dup(gn->d.dNSName);
            break;
          }
        }
        break;
      }
      default:
        break;
    }
  }
}

ASN1_OCTET_STRING *CERT_getSubjectKeyId(X509 *cert) {
  KAVO_REQUIRE("CERT_getSubjectKeyId", cert);
  return subject_key_id(cert).release();
}

ASN1_OCTET_STRING *CERT_getAuthorityKeyId(X509 *cert) {
  KAVO_REQUIRE("CERT_getAuthorityKeyId", cert);
  return authority_key_id(cert).release();
}

char *CERT_get_dnsname(X509 *cert) {
  KAVO_REQUIRE("CERT_get_dnsname", cert);
  ASN1_IA5STRING *dns = nullptr;
  CERT_readKeyIdsAndDnsName(cert, nullptr, nullptr, &dns);
  StringPtr owned(dns);
  return text_copy(dns, UTIL_F_CERT_GET_DNSNAME);
}

// Returns 1 when the certificate's first dNSName equals name. Only the certificate's side is
// lower-cased, so name must come in lower case: "Proxy.Example" in the certificate matches
// "proxy.example", but not a name passed as "Proxy.Example". A null argument or a certificate
// without a dNSName gives 0 with no error queued here; a mismatch queues one.
int CERT_check_dnsname(X509 *cert, const char *name) {
  if (!cert || !name) return 0;
  ASN1_IA5STRING *dns = nullptr;
  CERT_readKeyIdsAndDnsName(cert, nullptr, nullptr, &dns);
  StringPtr owned(dns);
  std::string_view written = bytes_of(dns);
  if (written.empty()) return 0;
  // Compared by length and bytes: a dNSName with a NUL in it never equals
  // a C text.  Lower-cased as the POSIX locale does, A-Z only.
  std::string_view wanted(name);
  // Equal sizes are settled first, which keeps wanted[i] within bounds in the loop.
  bool equal = written.size() == wanted.size();
  for (size_t i = 0; equal && i < written.size(); i++) {
    unsigned char c = static_cast<unsigned char>(written[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    equal = c != '\0' && c == static_cast<unsigned char>(wanted[i]);
  }
  if (!equal)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_CERT_CHECK_DNSNAME, UTIL_R_INVALID_DNS_NAME));
  return 1;
}

// Gives a new PrintableString owned by the caller, or null when no entry converts. A null name is
// allowed; out is required.
void CERT_getNameDnQualifier(X509_NAME *name, ASN1_STRING **out) {
  KAVO_REQUIRE("CERT_getNameDnQualifier", out);
  read_name_entry(name, NID_dnQualifier, B_ASN1_PRINTABLESTRING, out);
}

// Converts to UTF-8, so a common name stored as BMPString comes out in the same encoding as one
// stored as UTF8String.
void CERT_getNameCommonName(X509_NAME *name, ASN1_STRING **out) {
  KAVO_REQUIRE("CERT_getNameCommonName", out);
  read_name_entry(name, NID_commonName, B_ASN1_UTF8STRING, out);
}

void CERT_getNameOrganization(X509_NAME *name, ASN1_STRING **out) {
  KAVO_REQUIRE("CERT_getNameOrganization", out);
  read_name_entry(name, NID_organizationName, B_ASN1_UTF8STRING, out);
}

char *CERT_get_subject_dn(X509 *cert) {
  return subject_text(cert, CERT_getNameDnQualifier,
                      UTIL_F_CERT_GET_SUBJECT_DN);
}

char *CERT_get_subject_cn(X509 *cert) {
  return subject_text(cert, CERT_getNameCommonName, UTIL_F_CERT_GET_SUBJECT_CN);
}

char *CERT_get_organization(X509 *cert) {
  return subject_text(cert, CERT_getNameOrganization,
                      UTIL_F_CERT_GET_ORGANIZATION);
}

// Finds the certificate whose DER hash matches the imprint, using the algorithm the imprint itself
// names. The result is still owned by the stack, with no reference added, so the caller must not
// free it.
X509 *CERT_findByDigest(const STACK_OF(X509) * certs,
                        const ASN1MessageImprint *digest) {
  KAVO_REQUIRE("CERT_findByDigest", certs && digest);
  const ASN1_OBJECT *oid = nullptr;
  if (digest->hashAlgorithm)
    X509_ALGOR_get0(&oid, nullptr, nullptr, digest->hashAlgorithm);
  // A missing algorithm and an OID unknown to OpenSSL both end as NID_undef and share one error.
  int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
  if (nid == NID_undef)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_CERT_FIND_BY_DIGEST,
                             UTIL_R_DIGEST_DOES_NOT_CONTAIN_ALGORITHM));
  const EVP_MD *md = EVP_get_digestbyname(OBJ_nid2sn(nid));
  if (!md)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_CERT_FIND_BY_DIGEST,
                             UTIL_R_DIGEST_ALGORITHM_IS_NOT_SUPPORTED));
  for (int i = 0; i < sk_X509_num(certs); i++) {
    X509 *cert = sk_X509_value(certs, i);
    if (!cert) continue;
    ImprintPtr imprint(UTIL_hashDEREncoding(ASN1_ITEM_rptr(X509), md, cert));
    if (!imprint)
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_CERT_FIND_BY_DIGEST,
                                        UTIL_R_CANNOT_HASH_CERTIFICATE));
    // The complete imprints are compared, not just the hash bytes. A negative result ends the
    // search instead of counting as a mismatch.
    int same = UTIL_compareASNObjects(ASN1_ITEM_rptr(ASN1MessageImprint),
                                      imprint.get(), digest);
    if (same < 0) return nullptr;
    if (same == 1) return cert;
  }
  return KAVO_FAIL(nullptr,
                   UTILerr(UTIL_F_CERT_FIND_BY_DIGEST, UTIL_R_CERT_NOT_FOUND));
}

// Compares key identifiers only: 1 when the issuer's subject key identifier equals the subject's
// authority key identifier, 0 when they differ, -1 when either cannot be read. No signature is
// checked; CERT_isSignedBy does that.
int CERT_isIssuer(X509 *subject, X509 *issuer) {
  KAVO_REQUIRE("CERT_isIssuer", subject && issuer);
  OctetStringPtr ski = subject_key_id(issuer);
  if (!ski)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_CERT_IS_ISSUER,
                                 UTIL_R_CANNOT_READ_SUBJECT_KEY_IDENTIFIER));
  OctetStringPtr aki = authority_key_id(subject);
  if (!aki)
    return KAVO_FAIL(-1, UTILerr(UTIL_F_CERT_IS_ISSUER,
                                 UTIL_R_CANNOT_READ_AUTHORITY_KEY_IDENTIFIER));
  return ASN1_OCTET_STRING_cmp(ski.get(), aki.get()) == 0 ? 1 : 0;
}

// Returns the first match by key identifier, still owned by the stack. A self-signed certificate
// that is in the stack and names its own key as authority can be returned as its own issuer.
X509 *CERT_findIssuer(const STACK_OF(X509) * certs, X509 *cert) {
  KAVO_REQUIRE("CERT_findIssuer", certs && cert);
  for (int i = 0; i < sk_X509_num(certs); i++) {
    X509 *candidate = sk_X509_value(certs, i);
    if (!candidate) continue;
    int found = CERT_isIssuer(cert, candidate);
    // -1 is not a mismatch: a candidate without a readable subject key identifier stops the
    // search, even if the issuer comes later in the stack.
    if (found < 0)
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_CERT_FIND_ISSUER,
                                        UTIL_R_ERROR_CHECKING_CERTIFICATE));
    if (found == 1) return candidate;
  }
  return KAVO_FAIL(nullptr,
                   UTILerr(UTIL_F_CERT_FIND_ISSUER, UTIL_R_ISSUER_NOT_FOUND));
}

X509 *CERT_findByKeyIdentifier(const STACK_OF(X509) * certs,
                               const ASN1_OCTET_STRING *keyid) {
  KAVO_REQUIRE("CERT_findByKeyIdentifier", certs && keyid);
  for (int i = 0; i < sk_X509_num(certs); i++) {
    X509 *cert = sk_X509_value(certs, i);
    if (!cert) continue;
    OctetStringPtr ski = subject_key_id(cert);
    if (!ski) return nullptr;
    if (ASN1_OCTET_STRING_cmp(ski.get(), keyid) == 0) return cert;
  }
  return KAVO_FAIL(nullptr, UTILerr(UTIL_F_CERT_FIND_BY_KEY_IDENTIFIER,
                                    UTIL_R_CERT_NOT_FOUND));
}

// Checks the signature with the issuer's public key, which stays owned by the issuer. X509_verify
// gives 0 for a bad signature and a negative value for an error; both become 0. Names, dates and
// extensions are not looked at.
int CERT_isSignedBy(X509 *subject, X509 *issuer) {
  KAVO_REQUIRE("CERT_isSignedBy", subject && issuer);
  EVP_PKEY *key = X509_get0_pubkey(issuer);
  if (!key) return 0;
  return X509_verify(subject, key) == 1 ? 1 : 0;
}

X509 *CERT_findByKeyAndIssuer(const STACK_OF(X509) * certs, EVP_PKEY *key,
                              X509 *issuer) {
  KAVO_REQUIRE("CERT_findByKeyAndIssuer", certs && key && issuer);
  X509 *found = nullptr;
  for (int i = 0; !found && i < sk_X509_num(certs); i++) {
    X509 *cert = sk_X509_value(certs, i);
    // The key comparison comes first, so the costlier signature check runs only for certificates
    // that belong to key. The first one passing both ends the loop and remains owned by the stack.
    if (cert && X509_check_private_key(cert, key) == 1 &&
        CERT_isSignedBy(cert, issuer) == 1)
      found = cert;
  }
  // Mismatching candidates leave OpenSSL's reasons behind; the result
  // says all there is to say.
  ERR_clear_error();
  return found;
}

}  // extern "C"
