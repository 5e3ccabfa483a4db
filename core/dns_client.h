// The directory client: organisations, addresses, certificates, validity
// verdicts, DH keys, monitoring stations and contacts, read from the DNS
// records of the directory zone (core/dns_common.h).  Nothing is cached
// unless a resident daemon asks for validity verdicts to be kept
// (DNS_keepValidityVerdicts); every other call asks the resolver anew.  Lists
// are OpenSSL stacks owned by the caller and freed with their items' free
// functions (PINFO_free, MONINFO_free, X509_free, DNS_freeStrings for texts);
// failures are queued under the UTIL library.
#ifndef KAVO_CORE_DNS_CLIENT_H
#define KAVO_CORE_DNS_CLIENT_H

#include <stdint.h>

#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "core/dns_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// An organisation of the directory.
typedef struct PINFO_st PINFO;
DEFINE_STACK_OF(PINFO)

// Takes ownership of both texts (freed with OPENSSL_free); null with
// PINFO_new "malloc failure", and then the texts are the caller's again.
PINFO *PINFO_new(char *shortName, char *longName);
void PINFO_free(PINFO *info);
const char *PINFO_peekShortName(const PINFO *info);
const char *PINFO_peekLongName(const PINFO *info);
// The organisation whose short name is the bytes; its long name is the
// directory's full name, or "<" short name ">" when that look-up fails
// (its reasons stay queued).
PINFO *PINFO_create(const unsigned char *bytes, int len);

// A monitoring station.
typedef struct MONINFO_st {
  char *name;        // MD5 key name of its DH key (32 hexadecimal digits)
  char *keyName;     // SHA-512 key name of the same key (128 digits)
  char *key;         // the DH public key, Base64 on one line
  uint32_t address;  // IPv4, network byte order
} MONINFO;
DEFINE_STACK_OF(MONINFO)

MONINFO *MONINFO_new(void);
void MONINFO_free(MONINFO *info);

// Frees a list of texts and the texts; null allowed.
void DNS_freeStrings(STACK_OF(OPENSSL_STRING) * texts);

// Primitives.  name is a complete query name (see DNS_nameInZone).

// The first strings of the TXT records (class IN) of name; null with
// nothing queued when there is none.
STACK_OF(OPENSSL_STRING) * do_DNS_get_string_stack(const char *name);
// The first string of the first record, Base64-decoded when decode is
// non-zero.
char *do_DNS_getString(const char *name, int decode);
// The IPv4 addresses of the A records (class IN), ended by a 0 entry;
// freed with OPENSSL_free.
uint32_t *DNS_getCommonIPByName(const char *name);
// The certificates of the CERT records (class IN); null with nothing
// queued when there is none.
STACK_OF(X509) * do_DNS_getCerts(const char *name);

// Makes one list item of a TXT record's first string; null on failure.
typedef void *(*DNS_ITEM_CREATE)(const unsigned char *bytes, int len);
typedef void (*DNS_ITEM_FREE)(void *item);
// One item per TXT record of prefix (ending with ".") + zone, in answer
// order; an empty list when the look-up fails (its reasons stay queued);
// null when an item cannot be made or kept.
OPENSSL_STACK *DNS_getAllxxxers(const char *prefix, DNS_ITEM_CREATE create,
                                DNS_ITEM_FREE free_item);

// The stations of the given key names (consumed, whatever the result), in
// reverse order; stations without a key or an address are skipped without
// leaving errors queued; null with nothing queued when none is left.
STACK_OF(MONINFO) * do_DNS_getMonitors(STACK_OF(OPENSSL_STRING) * hashes);

// The directory.

STACK_OF(PINFO) * DNS_getAllConsumers(void);
STACK_OF(PINFO) * DNS_getAllProducers(void);
STACK_OF(PINFO) * DNS_getOrgsInGroup(const char *group);
char *DNS_getFullName(const char *shortName);

uint32_t *DNS_getConsumerIPByName(const char *name);
uint32_t *DNS_getProducerIPByName(const char *name);

STACK_OF(X509) * DNS_getConsumerCertsByName(const char *name);
STACK_OF(X509) * DNS_getProducerCertsByName(const char *name);
STACK_OF(X509) * DNS_getConsumerSignCertsByName(const char *name);
STACK_OF(X509) * DNS_getProducerSignCertsByName(const char *name);
STACK_OF(X509) * DNS_getCaCerts(void);

// 1 when the directory marks the certificate valid, 0 when it has no
// record for it, -1 on any failure or unexpected data; the failure carries
// the name asked as error data.
int DNS_certIsValid(X509 *cert);

// With keep non-zero, DNS_certIsValid keeps its verdicts in the process:
// "valid" for the TTL of the record that said so but never longer than
// DNS_VERDICT_MAX_SECONDS, "no record" for DNS_NEGATIVE_SECONDS (or the
// record's TTL when shorter), failures never.  A TTL with its top bit set
// counts as 0, as DNS itself reads it (RFC 2181, 8): such a verdict is not
// kept.  A kept verdict is used only while it is younger than its time, so
// a revocation reaches the process within the directory's TTL and within
// DNS_VERDICT_MAX_SECONDS whatever TTL the directory gives.  At most
// DNS_VALIDITY_CACHE_MAX verdicts are kept.  0 forgets them all and asks
// anew every time (the default).  Safe from any number of threads.
void DNS_keepValidityVerdicts(int keep);
#define DNS_NEGATIVE_SECONDS 5
#define DNS_VERDICT_MAX_SECONDS 300
#define DNS_VALIDITY_CACHE_MAX 4096

// The published DH key of a key name, Base64 on one line.
char *DNS_getDHkeyByHash(const char *hash);
// The organisations that use the key of a key name.
STACK_OF(OPENSSL_STRING) * DNS_getDHorgByHash(const char *hash);

STACK_OF(MONINFO) * DNS_getMonitors(void);

STACK_OF(OPENSSL_STRING) * DNS_getCentralEmail(void);
STACK_OF(OPENSSL_STRING) * DNS_getEmailByName(const char *name);
STACK_OF(OPENSSL_STRING) * DNS_getPhoneByName(const char *name);

#ifdef __cplusplus
}

#include <optional>

#include "core/ptr.h"

namespace kavo {

// Owners of the records this module returns and of their lists.
using PInfoPtr = Ptr<PINFO, PINFO_free>;
using PInfoListPtr = StackPtr<STACK_OF(PINFO), PINFO_free>;
using MonInfoPtr = Ptr<MONINFO, MONINFO_free>;
using MonInfoListPtr = StackPtr<STACK_OF(MONINFO), MONINFO_free>;

}  // namespace kavo

namespace kavo::dns {

// The seconds for which the verdict kept for cert is still used (rounded
// up), or nullopt when none is kept: the longest a revocation can wait.
std::optional<long> kept_verdict_seconds(X509 *cert);

}  // namespace kavo::dns
#endif

#endif
