// Certificate making: subject names, serial numbers, the extensions of the
// layer's certificates, self-signing and issuing from a request.
#include "proxylib/security/certmake.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "core/asn1_types.h"
#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/security/certs.h"

namespace {

using kavo::Ptr;
using kavo::X509Ptr;
using NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using IntegerPtr = Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using BignumPtr = Ptr<BIGNUM, BN_free>;
using OctetsPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BitsPtr = Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using StringPtr = Ptr<ASN1_STRING, ASN1_STRING_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = Ptr<GENERAL_NAME, GENERAL_NAME_free>;
using AuthorityKeyIdPtr = Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using BasicConstraintsPtr = Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using ObjectPtr = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using StatementPtr = Ptr<ASN1QCStatement, ASN1QCStatement_free>;
using Bytes = kavo::OpenSSLPtr<unsigned char>;

// The statements of a qualified certificate: QcCompliance and QcSSCD.
constexpr const char *kQcStatementIds[] = {"0.4.0.1862.1.1", "0.4.0.1862.1.4"};
// Serial numbers: local time of day to the second, then microseconds.
constexpr const char *kSerialTimeFormat = "%Y%m%d%H%M%S";
// Fourteen digits from the time format and six of microseconds.
constexpr size_t kSerialDigits = 20;

bool holds_nul(const unsigned char *bytes, size_t len) {
  // The length test comes first because an empty value may have a null pointer, which memchr must
  // not be given.
  return len > 0 && memchr(bytes, 0, len) != nullptr;
}

bool add_entry(X509_NAME *name, int nid, int type, const unsigned char *bytes,
               size_t len) {
  // The library takes the length as an int, where -1 would mean "measure the string", so larger
  // sizes are refused before the cast. Position -1 and set 0 append the entry as a name component
  // of its own, which makes the order of calls the order in the name.
  if (len > INT32_MAX) return false;
  static const unsigned char kEmpty[1] = {0};
  return X509_NAME_add_entry_by_NID(name, nid, type, bytes ? bytes : kEmpty,
                                    static_cast<int>(len), -1, 0) == 1;
}

// A positive serial number from the leading decimal digits of text.
IntegerPtr parse_serial(const char *text, int function,
                        kavo::err::Site at = {}) {
  // BN_dec2bn allocates the number and returns how many characters it used. It stops at the first
  // non-digit, so "12ab" gives 12, while "ab" uses none and is refused below.
  BIGNUM *raw = nullptr;
  int used = BN_dec2bn(&raw, text);
  BignumPtr bn(raw);
  if (used == 0 || !bn)
    return KAVO_FAIL(nullptr,
                     ERR_UTIL_error(function, UTIL_R_CANNOT_PARSE_SERIAL_NUMBER,
                                    at.file, at.line));
  // A leading minus sign is accepted by the parser, so "-5" gets this far, as does "0"; both are
  // turned away here.
  if (BN_is_negative(bn.get()) || BN_is_zero(bn.get()))
    return KAVO_FAIL(nullptr,
                     ERR_UTIL_error(function, UTIL_R_CANNOT_SET_SERIAL_NUMBER,
                                    at.file, at.line),
                     KAVO_DATA("serial number must be positive"));
  IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial)
    return KAVO_FAIL(nullptr,
                     ERR_UTIL_error(function, UTIL_R_CANNOT_SET_SERIAL_NUMBER,
                                    at.file, at.line));
  return serial;
}

// Version 3, names, the fixed validity and the public key.
bool set_body(X509 *cert, ASN1_INTEGER *serial, X509_NAME *issuer,
              X509_NAME *subject, EVP_PKEY *pubkey) {
  // Stops at the first step that fails. The public key has to be in place before
  // CERT_addSubjectKeyId can hash it. The setters copy the serial and the names, so the caller
  // still frees its own.
  return pubkey && X509_set_version(cert, X509_VERSION_3) == 1 &&
         X509_set_serialNumber(cert, serial) == 1 &&
         X509_set_issuer_name(cert, issuer) == 1 &&
         X509_set_subject_name(cert, subject) == 1 &&
         ASN1_TIME_set_string(X509_getm_notBefore(cert), CERT_NOT_BEFORE) ==
             1 &&
         ASN1_TIME_set_string(X509_getm_notAfter(cert), CERT_NOT_AFTER) == 1 &&
         X509_set_pubkey(cert, pubkey) == 1;
}

// A critical keyUsage whose bit string is the four bytes of bits in
// little-endian order: the KU_* values' own layout.
bool add_key_usage(X509 *cert, uint32_t bits) {
  // KU_DIGITAL_SIGNATURE (0x80) with KU_KEY_ENCIPHERMENT (0x20) is 0xa0 and gives the bytes a0 00
  // 00 00. The top bit of the first byte is bit 0 of the ASN.1 string, which is digitalSignature.
  // The encoder drops trailing zero bits, so the unused bytes do not appear in the certificate.
  unsigned char bytes[4] = {static_cast<unsigned char>(bits),
                            static_cast<unsigned char>(bits >> 8),
                            static_cast<unsigned char>(bits >> 16),
                            static_cast<unsigned char>(bits >> 24)};
  BitsPtr usage(ASN1_BIT_STRING_new());
  return usage && ASN1_BIT_STRING_set(usage.get(), bytes, sizeof bytes) == 1 &&
         CERT_addExtension(cert, NID_key_usage, 1, usage.get());
}

// The key-usage bits of an extension value, as X509v3 reads them.
uint32_t key_usage_bits(const ASN1_BIT_STRING *usage) {
  uint32_t bits = 0;
  int n = ASN1_STRING_length(usage);
  const unsigned char *data = ASN1_STRING_get0_data(usage);
  // The reverse of add_key_usage: bytes a0 80 give 0x80a0. The extension may hold fewer than four
  // bytes, and bytes past the fourth are left out, as they would not fit the result.
  for (int i = 0; i < n && i < 4; ++i) bits |= uint32_t(data[i]) << (8 * i);
  return bits;
}

// The qcStatements extension: a SEQUENCE of the statements without
// statementInfo.
bool add_qc_statements(X509 *cert) {
  // The statements are encoded one after another here, and the outer SEQUENCE header is put in
  // front once their total length is known.
  std::string content;
  for (const char *id : kQcStatementIds) {
    StatementPtr statement(ASN1QCStatement_new());
    if (!statement) return false;
    // The 1 allows only dotted numbers, so the text is never looked up as an object name.
    statement->statementId = OBJ_txt2obj(id, 1);
    unsigned char *der = nullptr;
    int len =
        statement->statementId ? i2d_ASN1QCStatement(statement.get(), &der) : 0;
    Bytes owned(der);
    if (len <= 0) return false;
    content.append(reinterpret_cast<char *>(der), static_cast<size_t>(len));
  }
  // Size of header and content together. Each of the two statements takes 10 bytes, so 20 bytes of
  // content need 22 in all.
  int total =
      ASN1_object_size(1, static_cast<int>(content.size()), V_ASN1_SEQUENCE);
  if (total <= 0) return false;
  std::string der(static_cast<size_t>(total), '\0');
  unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
  ASN1_put_object(&p, 1, static_cast<int>(content.size()), V_ASN1_SEQUENCE,
                  V_ASN1_UNIVERSAL);
  // ASN1_put_object has moved p past the header, so the content lands right behind it.
  memcpy(p, content.data(), content.size());
  OctetsPtr value(ASN1_OCTET_STRING_new());
  if (!value ||
      !ASN1_OCTET_STRING_set(
          value.get(), reinterpret_cast<unsigned char *>(der.data()), total))
    return false;
  // Built from ready DER, so it does not go through CERT_addExtension, which encodes a structure
  // itself. The 0 makes the extension non-critical.
  ExtensionPtr ext(
      X509_EXTENSION_create_by_NID(nullptr, NID_qcStatements, 0, value.get()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool add_ca_false(X509 *cert) {
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return false;
  // FALSE is the default value and is left out of the DER, so the extension holds an empty
  // SEQUENCE; it is still marked critical.
  constraints->ca = 0;
  return CERT_addExtension(cert, NID_basic_constraints, 1, constraints.get());
}

bool sign(X509 *cert, EVP_PKEY *key, bool sha1) {
  // DSA signs with SHA-1 only (DSS1).
  const EVP_MD *md = EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA || sha1
                         ? EVP_sha1()
                         : EVP_sha512();
  // X509_sign returns the length of the signature and 0 on failure. It covers the whole body, so
  // extensions have to be added before this call.
  return X509_sign(cert, key, md) > 0;
}

bool self_sign_extensions(X509 *cert, const char *dns_name,
                          const char *ip_address, int key_usage,
                          int qualified) {
  // The order matters: CERT_copyIssuerKeyIds reads the subject key identifier and alternative name
  // back from this same certificate. Called earlier, it would find neither and still report
  // success, leaving the authority key identifier and issuer alternative name out.
  return CERT_addSubjectKeyId(cert, nullptr) &&
         CERT_addSubjectAltName(cert, dns_name, dns_name ? strlen(dns_name) : 0,
                                ip_address,
                                ip_address ? strlen(ip_address) : 0) &&
         CERT_copyIssuerKeyIds(cert, cert) &&
         (key_usage <= 0 ||
          add_key_usage(cert, static_cast<uint32_t>(key_usage))) &&
         (!qualified || add_qc_statements(cert));
}

// What the issuer grants of the keyUsage the request asks for: the bits in
// *granted, *asked false when the request has no keyUsage.  False when the
// extension cannot be read.
bool granted_key_usage(X509 *request, bool *asked, uint32_t *granted) {
  // The decoder returns null for an absent extension, but also for a repeated or malformed one.
  // The separate lookup by number tells these apart: if the extension is there and usage is null,
  // the result is false.
  BitsPtr usage(static_cast<ASN1_BIT_STRING *>(
      X509_get_ext_d2i(request, NID_key_usage, nullptr, nullptr)));
  *asked = X509_get_ext_by_NID(request, NID_key_usage, -1) >= 0;
  *granted =
      usage ? key_usage_bits(usage.get()) & CERT_ISSUED_KEY_USAGE_ALLOWED : 0;
  return !*asked || usage;
}

// The request's subject attributes as the new subject name.
NamePtr name_from_request(X509 *request) {
  X509_NAME *subject = X509_get_subject_name(request);
  ASN1_STRING *org = nullptr, *cn = nullptr, *dnq = nullptr;
  // The return values are not needed: an attribute that is not found leaves its pointer null. The
  // strings found are owned here and freed on return.
  CERT_getNameOrganization(subject, &org);
  CERT_getNameCommonName(subject, &cn);
  CERT_getNameDnQualifier(subject, &dnq);
  StringPtr o(org), c(cn), d(dnq);
  if (!o) return nullptr;
  auto bytes = [](const ASN1_STRING *s) {
    return s ? ASN1_STRING_get0_data(s) : nullptr;
  };
  auto length = [](const ASN1_STRING *s) {
    return s ? static_cast<size_t>(ASN1_STRING_length(s)) : 0;
  };
  // Only these three attributes are carried over. The country is set by CERT_makeName and not
  // taken from the request, and anything else in the request's subject is dropped. A missing
  // common name or dnQualifier stays null, so it gets no entry.
  return NamePtr(CERT_makeName(bytes(o.get()), length(o.get()), bytes(c.get()),
                               length(c.get()), bytes(d.get()),
                               length(d.get())));
}

bool has_organization(X509 *request) {
  return X509_NAME_get_index_by_NID(X509_get_subject_name(request),
                                    NID_organizationName, -1) >= 0;
}

}  // namespace

extern "C" {

// Builds the name in the fixed order country, organisation, common name, dnQualifier. The
// organisation is required. A null common name or dnQualifier leaves its entry out, whereas an
// empty one still adds an entry. The caller frees the result with X509_NAME_free.
X509_NAME *CERT_makeName(const unsigned char *organisation, size_t org_len,
                         const unsigned char *common_name, size_t cn_len,
                         const unsigned char *dn_qualifier, size_t dnq_len) {
  constexpr int F = UTIL_F_CERT_MAKE_NAME;
  // A NUL byte would make a reader that treats the value as a C string see a shorter name. The
  // dnQualifier is encoded as PrintableString, so its characters must fit that type: "a@b" is
  // refused because of the "@".
  if (!organisation || holds_nul(organisation, org_len) ||
      (common_name && holds_nul(common_name, cn_len)) ||
      (dn_qualifier && holds_nul(dn_qualifier, dnq_len)) ||
      (dn_qualifier && dnq_len > 0 &&
       ASN1_PRINTABLE_type(dn_qualifier, static_cast<int>(dnq_len)) !=
           V_ASN1_PRINTABLESTRING))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_INVALID_ARGUMENT),
                     KAVO_DATA("name with a NUL byte or a bad dnQualifier"));
  NamePtr name(X509_NAME_new());
  if (!name ||
      !add_entry(name.get(), NID_countryName, V_ASN1_PRINTABLESTRING,
                 reinterpret_cast<const unsigned char *>(CERT_COUNTRY),
                 strlen(CERT_COUNTRY)) ||
      !add_entry(name.get(), NID_organizationName, V_ASN1_UTF8STRING,
                 organisation, org_len) ||
      (common_name && !add_entry(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 common_name, cn_len)) ||
      (dn_qualifier &&
       !add_entry(name.get(), NID_dnQualifier, V_ASN1_PRINTABLESTRING,
                  dn_qualifier, dnq_len)))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_MALLOC_FAILURE));
  return name.release();
}

ASN1_INTEGER *genSerialNumber(void) {
  constexpr int F = UTIL_F_GEN_SERIAL_NUMBER;
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0)
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_GET_TIME_OF_DAY));
  struct tm local;
  char text[64];
  size_t n = 0;
  // strftime returns the number of characters written, and the format gives exactly 14 for a
  // four-digit year. Any other count would shift the digits of the serial.
  if (localtime_r(&now.tv_sec, &local) == nullptr ||
      (n = strftime(text, sizeof text, kSerialTimeFormat, &local)) != 14)
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_STRFTIME_FAILED));
  // Padded to six digits so that numbers keep the order of their times: 1234 microseconds append
  // 001234. A 20-digit number that starts with the year is above the 64-bit range, so it stays
  // text until parse_serial makes a BIGNUM of it.
  snprintf(text + n, sizeof text - n, "%06ld", static_cast<long>(now.tv_usec));
  if (strlen(text) != kSerialDigits)
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_STRFTIME_FAILED));
  return parse_serial(text, F).release();
}

// value must be the structure that OpenSSL associates with nid, as it is encoded by that type.
// X509V3_ADD_DEFAULT fails if the certificate already has the extension, so a second call for the
// same nid returns 0. The caller keeps ownership of value.
int CERT_addExtension(X509 *cert, int nid, int critical, void *value) {
  return X509_add1_ext_i2d(cert, nid, value, critical, X509V3_ADD_DEFAULT) == 1
             ? 1
             : 0;
}

int CERT_copy_extension_by_nid(X509 *to, X509 *from, int nid) {
  KAVO_REQUIRE("CERT_copy_extension_by_nid", to != nullptr && from != nullptr);
  int index = X509_get_ext_by_NID(from, nid, -1);
  // Having nothing to copy is a success, so callers can use this for optional extensions.
  if (index < 0) return 1;
  // The extension is copied as it is, with its critical flag and without decoding. Only the first
  // one of this nid is taken.
  return X509_add_ext(to, X509_get_ext(from, index), -1) == 1 ? 1 : 0;
}

int CERT_addSubjectKeyId(X509 *cert, const ASN1_OCTET_STRING *key_id) {
  OctetsPtr id;
  if (key_id) {
    // Duplicated so that id can be freed on return while the caller keeps its own.
    id.reset(ASN1_OCTET_STRING_dup(key_id));
  } else {
    // RFC 5280 method 1: SHA-1 of the subjectPublicKey bits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_get0_pubkey_bitstr(cert) == nullptr ||
        X509_pubkey_digest(cert, EVP_sha1(), digest, &len) != 1)
      return 0;
    id.reset(ASN1_OCTET_STRING_new());
    if (id && !ASN1_OCTET_STRING_set(id.get(), digest, static_cast<int>(len)))
      return 0;
  }
  return id && CERT_addExtension(cert, NID_subject_key_identifier, 0, id.get());
}

// Puts both names into one extension, the DNS name first. A null or empty argument is skipped; one
// with a NUL byte or an address that cannot be parsed fails the call and adds nothing.
int CERT_addSubjectAltName(X509 *cert, const char *dns_name, size_t dns_len,
                           const char *ip_address, size_t ip_len) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) return 0;
  if (dns_name && dns_len > 0) {
    if (dns_len > INT32_MAX || memchr(dns_name, 0, dns_len)) return 0;
    GeneralNamePtr dns(GENERAL_NAME_new());
    ASN1_IA5STRING *text = ASN1_IA5STRING_new();
    if (!dns || !text ||
        !ASN1_STRING_set(text, dns_name, static_cast<int>(dns_len))) {
      // text belongs to no other object until GENERAL_NAME_set0_value, so this path frees it by
      // hand. Freeing null is harmless.
      ASN1_IA5STRING_free(text);
      return 0;
    }
    GENERAL_NAME_set0_value(dns.get(), GEN_DNS, text);
    if (!sk_GENERAL_NAME_push(names.get(), dns.get())) return 0;
    // Once pushed, the entry belongs to the list; without the release it would be freed twice.
    // When the push fails, dns still owns it.
    dns.release();
  }
  if (ip_address && ip_len > 0) {
    if (memchr(ip_address, 0, ip_len)) return 0;
    std::string text(ip_address, ip_len);
    GeneralNamePtr ip(GENERAL_NAME_new());
    ASN1_OCTET_STRING *bytes = a2i_IPADDRESS(text.c_str());
    if (!ip || !bytes) {
      ASN1_OCTET_STRING_free(bytes);
      return 0;
    }
    GENERAL_NAME_set0_value(ip.get(), GEN_IPADD, bytes);
    if (!sk_GENERAL_NAME_push(names.get(), ip.get())) return 0;
    ip.release();
  }
  // An alternative name extension needs at least one name, so none is added for an empty list.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return 1;
  return CERT_addExtension(cert, NID_subject_alt_name, 0, names.get());
}

// Copies the issuer's subject key identifier to the authority key identifier of cert, and its
// subject alternative name to the issuer alternative name. What the issuer lacks is left out
// without an error, so a result of 1 does not mean that either was added.
int CERT_copyIssuerKeyIds(X509 *cert, X509 *issuer) {
  OctetsPtr key_id(static_cast<ASN1_OCTET_STRING *>(
      X509_get_ext_d2i(issuer, NID_subject_key_identifier, nullptr, nullptr)));
  if (key_id) {
    AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
    if (!akid) return 0;
    // The structure takes ownership and frees the identifier with itself, so key_id must give it
    // up.
    akid->keyid = key_id.release();
    if (!CERT_addExtension(cert, NID_authority_key_identifier, 0, akid.get()))
      return 0;
  }
  GeneralNamesPtr alt(static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(issuer, NID_subject_alt_name, nullptr, nullptr)));
  if (alt && !CERT_addExtension(cert, NID_issuer_alt_name, 0, alt.get()))
    return 0;
  return 1;
}

// Issuer and subject are the same name. pubkey goes into the certificate and signkey signs it, so
// the result verifies under its own key only when the two are a pair. The steps run from name and
// serial through body and extensions to the signature. The caller frees the result with X509_free.
X509 *CERT_self_sign(EVP_PKEY *signkey, EVP_PKEY *pubkey,
                     const char *organisation, const char *dns_name,
                     const char *common_name, const char *serial,
                     const char *dn_qualifier, const char *ip_address, int sha1,
                     int key_usage, int qualified) {
  constexpr int F = UTIL_F_CERT_SELF_SIGN;
  X509Ptr cert(X509_new());
  if (!cert) return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_MALLOC_FAILURE));
  auto text = [](const char *s) {
    return reinterpret_cast<const unsigned char *>(s);
  };
  NamePtr name(organisation
                   ? CERT_makeName(text(organisation), strlen(organisation),
                                   text(common_name),
                                   common_name ? strlen(common_name) : 0,
                                   text(dn_qualifier),
                                   dn_qualifier ? strlen(dn_qualifier) : 0)
                   : nullptr);
  if (!name)
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_CREATE_SUBJECT_NAME));
  IntegerPtr number;
  // Null and the empty string both ask for a generated serial. One that is given but cannot be
  // used fails the call; it is not replaced by a generated one.
  if (serial && *serial) {
    number = parse_serial(serial, F);
    if (!number) return nullptr;
  } else {
    number.reset(genSerialNumber());
    if (!number)
      return KAVO_FAIL(nullptr,
                       UTILerr(F, UTIL_R_CANNOT_GENERATE_SERIAL_NUMBER));
  }
  // Comes before the extensions because the subject key identifier is computed from the public key
  // set here.
  if (!set_body(cert.get(), number.get(), name.get(), name.get(), pubkey))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_CREATE_CERT_BODY));
  if (!self_sign_extensions(cert.get(), dns_name, ip_address, key_usage,
                            qualified))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_SETUP_EXTENSIONS));
  if (!signkey || !sign(cert.get(), signkey, sha1 != 0))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  return cert.release();
}

X509 *CERT_self_sign_basic(EVP_PKEY *signkey, EVP_PKEY *pubkey,
                           const char *organisation, const char *dns_name,
                           const char *common_name, const char *serial,
                           int key_usage, int qualified) {
  // Fixes the digest to SHA-1 and leaves out the dnQualifier and the IP address.
  return CERT_self_sign(signkey, pubkey, organisation, dns_name, common_name,
                        serial, nullptr, nullptr, 1, key_usage, qualified);
}

X509 *CERT_self_sign_full(EVP_PKEY *signkey, EVP_PKEY *pubkey,
                          const char *organisation, const char *dns_name,
                          const char *common_name, const char *serial,
                          const char *dn_qualifier, const char *ip_address,
                          int key_usage, int qualified) {
  // Also fixes the digest to SHA-1; only a direct call to CERT_self_sign can choose SHA-512.
  return CERT_self_sign(signkey, pubkey, organisation, dns_name, common_name,
                        serial, dn_qualifier, ip_address, 1, key_usage,
                        qualified);
}

// Issues a new certificate from one that serves as the request. Public key, chosen subject
// attributes, key identifier, DNS name and qualified statements come from the request; the serial
// and validity are new. Proof that the requester holds the private key is the task of
// CERT_sign_cert, which runs before this. signer_key must belong to signer_cert, which supplies
// the issuer name and key identifiers.
X509 *signCertRequest(X509 *request, X509 *signer_cert, EVP_PKEY *signer_key) {
  constexpr int F = UTIL_F_CERT_SIGN_CERT;
  OctetsPtr key_id(static_cast<ASN1_OCTET_STRING *>(
      X509_get_ext_d2i(request, NID_subject_key_identifier, nullptr, nullptr)));
  // A dNSName with a NUL byte reads as none.
  kavo::OpenSSLPtr<char> dns(CERT_get_dnsname(request));
  if (!key_id || !dns)
    return KAVO_FAIL(nullptr,
                     UTILerr(F, UTIL_R_MANDATORY_EXTENSION_IS_MISSING));
  if (!has_organization(request))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_ORGANIZATION_NAME_IS_MISSING));
  bool asked = false;
  uint32_t granted = 0;
  // A request whose usages are all refused is turned down, not issued without keyUsage, since a
  // certificate without that extension is not limited in its use. A request that has no keyUsage
  // goes on, and its certificate gets none either.
  if (!granted_key_usage(request, &asked, &granted) || (asked && granted == 0))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_SETUP_EXTENSIONS),
                     KAVO_DATA("no key usage the issuer grants"));
  NamePtr name = name_from_request(request);
  if (!name)
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_CREATE_SUBJECT_NAME));
  X509Ptr cert(X509_new());
  if (!cert) return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_MALLOC_FAILURE));
  IntegerPtr number(genSerialNumber());
  if (!number ||
      !set_body(cert.get(), number.get(), X509_get_subject_name(signer_cert),
                name.get(), X509_get0_pubkey(request)))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_CREATE_CERT_BODY));
  // The authority identifiers come from the signer and the subject's from the request, whose key
  // identifier is kept as it stands, not computed again. Key usage holds just the granted bits,
  // and basicConstraints is set here whatever the request says, so the new certificate is not a
  // CA.
  if (!CERT_copyIssuerKeyIds(cert.get(), signer_cert) ||
      !CERT_addSubjectKeyId(cert.get(), key_id.get()) ||
      !CERT_addSubjectAltName(cert.get(), dns.get(), strlen(dns.get()), nullptr,
                              0) ||
      (asked && !add_key_usage(cert.get(), granted)) ||
      !add_ca_false(cert.get()) ||
      !CERT_copy_extension_by_nid(cert.get(), request, NID_qcStatements))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_SETUP_EXTENSIONS));
  // The digest is SHA-1 for each type of signer key.
  if (!sign(cert.get(), signer_key, true))
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  return cert.release();
}

X509 *CERT_sign_cert(X509 *request, X509 *signer_cert, EVP_PKEY *signer_key) {
  KAVO_REQUIRE("CERT_sign_cert", request != nullptr && signer_cert != nullptr &&
                                     signer_key != nullptr);
  EVP_PKEY *own = X509_get0_pubkey(request);
  // Equal names alone prove nothing; the signature under the request's own key shows that its
  // sender holds the private key. X509_verify can also return a negative value, so it is compared
  // with 1.
  if (X509_NAME_cmp(X509_get_issuer_name(request),
                    X509_get_subject_name(request)) != 0 ||
      own == nullptr || X509_verify(request, own) != 1) {
    // Removes what a failed verification queued, so the caller sees one plain reason.
    ERR_clear_error();
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_CERT_SIGN_CERT,
                                      UTIL_R_REQUEST_IS_NOT_SELFSIGNED));
  }
  return signCertRequest(request, signer_cert, signer_key);
}

}  // extern "C"
