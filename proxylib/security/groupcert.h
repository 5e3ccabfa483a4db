// Organisation groups from the directory (which groups exist, which an
// organisation belongs to, their descriptions) and group-membership
// certificates: a CA key's signature over the statement that an
// organisation is a member of a group.  Lists are OpenSSL stacks that the
// caller frees with the items' free function.  Failures are queued under
// the UTIL library.
#ifndef KAVO_PROXYLIB_SECURITY_GROUPCERT_H
#define KAVO_PROXYLIB_SECURITY_GROUPCERT_H

#include <stddef.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/safestack.h>

#ifdef __cplusplus
extern "C" {
#endif

// A group: its name and description.
typedef struct GINFO_st GINFO;
DEFINE_STACK_OF(GINFO)

// Takes ownership of both texts (freed with OPENSSL_free); null with
// GINFO_new "malloc failure", and then they are the caller's again.
GINFO *GINFO_new(char *name, char *description);
void GINFO_free(GINFO *info);
const char *GINFO_peekName(const GINFO *info);
const char *GINFO_peekDesc(const GINFO *info);
// The group whose name is the bytes, with its directory description, or
// "<" name ">" when it has none.
GINFO *GINFO_create(const unsigned char *bytes, int len);

// One group-membership certificate from the directory.
typedef struct GROUPCERT_st {
  ASN1_OCTET_STRING *keyIdentifier;  // subject key id of the signing CA
  unsigned char *signature;
  size_t signatureLength;
} GROUPCERT;
DEFINE_STACK_OF(GROUPCERT)

void GROUPCERT_free(GROUPCERT *cert);

// Every group of the directory / the organisation's groups, in answer
// order; empty when the look-up fails (its reasons stay queued), null when
// the list cannot be built.
STACK_OF(GINFO) * DNS_getAllGroups(void);
STACK_OF(GINFO) * DNS_getGrouplist(const char *org);
// The group's description, or null (nothing left queued).
char *DNS_getGroupDescription(const char *group);
// The membership certificates of (group, org) in answer order; null when
// there is none or on failure.
STACK_OF(GROUPCERT) *
    DNS_getGroupCertificates(const char *group, const char *org);

// The DER of the membership statement (group and organisation names as
// raw bytes) in a new buffer freed with OPENSSL_free; null on failure.
unsigned char *createTBS(const char *group, const char *org, size_t *len);

// 1 when the signature over the statement verifies with the key (SHA-512,
// else SHA-1), 0 when it does not, -1 on error.  When the SHA-512 attempt
// fails the error queue is cleared, entries queued before the call
// included, and only the SHA-1 attempt's reasons are left.
int GROUPCERT_verifyMemberSignature(EVP_PKEY *key, const char *group,
                                    const char *org,
                                    const unsigned char *signature,
                                    size_t signature_length);
// Signs the statement with the key and digest into signature, which holds
// GROUPCERT_memberSignatureLen bytes.  1 or 0.
int GROUPCERT_signMember(EVP_PKEY *key, const EVP_MD *md, const char *group,
                         const char *org, unsigned char *signature);
// The key's largest signature size in *len; 1.
int GROUPCERT_memberSignatureLen(EVP_PKEY *key, size_t *len);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {

// Owners of the lists this module returns.
using GInfoListPtr = StackPtr<STACK_OF(GINFO), GINFO_free>;
using GroupCertListPtr = StackPtr<STACK_OF(GROUPCERT), GROUPCERT_free>;

}  // namespace kavo
#endif

#endif
