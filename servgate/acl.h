// The ACL database of a producer: the user ACL "acl" (consumer -> query),
// the group ACL "gacl" (group -> query) and the seal ACL "sacl" (consumer ->
// query whose log entry may be sealed), each a field of the producer's
// branch of the configuration tree and, once loaded, a hash of (subject,
// resource) entries under a mutex.  Queries are compared without their
// version part.  Also the checksum over a producer's six ACL-related
// fields that masters and slaves compare.
//
// Field format: one entry per line, the subject (no blank), one blank, the
// resource (to the end of the line, blanks allowed); the last line may lack
// its newline; empty lines are skipped.  A non-empty line without a blank
// is malformed: the loader, the ACL synchronisation and the meta-services
// skip it (logged once with the producer, field and line number) and keep
// the rest of the field, so one bad line never takes a producer out of
// service.  All of them use ACL_splitLine's rule.
//
// Lists returned are OpenSSL stacks of new strings in the hash table's walk
// order (callers must not rely on it); free them with ACL_freeStringList or
// OPENSSL_free on each string and sk_OPENSSL_STRING_free.  A null ACL,
// query, subject or handle is a programming error (the process stops with
// the operation's name).
#ifndef KAVO_SERVGATE_ACL_H
#define KAVO_SERVGATE_ACL_H

#include <openssl/buffer.h>
#include <openssl/safestack.h>
#include <stddef.h>

#include "core/acl_payload.h"
#include "core/ktree.h"
#include "proxylib/acl_err.h"

#ifdef __cplusplus
extern "C" {
#endif

// Field names of the three lists and of the other checksummed fields.
#define ACL_FIELD_USER ACLPAY_FIELD_ACL
#define ACL_FIELD_GROUP ACLPAY_FIELD_GACL
#define ACL_FIELD_SEAL ACLPAY_FIELD_SACL
#define ACL_FIELD_QUERY_LIST ACLPAY_FIELD_QUERY_LIST
#define ACL_FIELD_CONSUMER_LIST ACLPAY_FIELD_CONSUMER_LIST
#define ACL_FIELD_GROUP_LIST ACLPAY_FIELD_GROUP_LIST

typedef struct ACL_st ACL;

// One entry; both strings are owned by the entry.
typedef struct ACLE_st {
  char *subject;
  char *resource;
} ACLE;

// Makes an empty ACL for a branch path and one of the field names.
typedef ACL *(*ACL_CREATOR)(const char *branch_path);
// Picks the value that ACL_listAll collects from an entry.
typedef const char *(*ACL_COLLECTOR)(const ACLE *entry);

ACL *ACL_create(const char *branch_path, const char *field_name);
ACL *ACL_create_user(const char *branch_path);
ACL *ACL_create_group(const char *branch_path);
ACL *ACL_create_seal(const char *branch_path);
void ACL_free(ACL *acl);

// The branch path and field name the ACL belongs to (borrowed).
const char *ACL_peekBranchPath(const ACL *acl);
const char *ACL_peekFieldName(const ACL *acl);
// Number of entries (0 for null or an ACL without entries).
size_t ACL_entryCount(const ACL *acl);

// Loads the list from the field of the handle's current branch (a missing
// field is an empty list; a malformed one fails with "cannot load acl").
// The caller holds the tree's read lock.
ACL *ACL_open(KTree *tree, ACL_CREATOR creator);
ACL *ACL_openUser(KTree *tree);
ACL *ACL_openGroup(KTree *tree);
ACL *ACL_openSeal(KTree *tree);

// Replaces the entries with those of a text in the field format: 1, or 0
// with "cannot load acl" (and the offending line as error data) leaving the
// entries unchanged.
int ACL_parseText(ACL *acl, const char *text, size_t len);

// 1 allowed, 0 not (also for an ACL without entries), -1 error.
int ACL_isAllowedQuery(ACL *acl, const char *query, const char *subject);

// A new string without the version part (p.s.v2 -> p.s, p.a.b.v10 ->
// p.a.b; p.v2, p.s.v, p.s.v2x and p.s unchanged), or null.
char *ACL_stripQueryVersion(const char *query);

int ACL_addEntry(ACL *acl, const char *query, const char *subject);
void ACL_removeEntry(ACL *acl, const char *query, const char *subject);

// by_resource 0: the resources of the entries whose subject is item; else
// the subjects of the entries whose resource is item.
STACK_OF(OPENSSL_STRING) *
    ACL_list(ACL *acl, const char *item, int by_resource);
STACK_OF(OPENSSL_STRING) * ACL_listBySubject(ACL *acl, const char *subject);
// Strips the query's version first.
STACK_OF(OPENSSL_STRING) * ACL_listByResource(ACL *acl, const char *query);
// The distinct values picked by the collector.
STACK_OF(OPENSSL_STRING) * ACL_listAll(ACL *acl, ACL_COLLECTOR collector);
STACK_OF(OPENSSL_STRING) * ACL_listSubjects(ACL *acl);
STACK_OF(OPENSSL_STRING) * ACL_listResources(ACL *acl);
void ACL_freeStringList(STACK_OF(OPENSSL_STRING) * list);

// Writes the entries back into the ACL's field (an empty ACL writes an
// empty field).  Takes the tree's write lock itself for the write.
int ACL_save(ACL *acl);

// SHA-1 over the raw contents of "acl", "gacl", "sacl", "query_list",
// "consumer_list" and "group_list" of the handle's current branch (each
// only if it exists), as colon-separated upper-case hex pairs; a new string
// or null.  A field that exists but cannot be read fails.
char *ACL_computeChecksum(KTree *tree);
int addChecksumData(BUF_MEM *buffer, KTree *tree, const char *field_name);

// Cuts text at the first delimiter (overwritten with NUL) and returns what
// follows; a pointer to the final NUL when the delimiter does not occur;
// null when text is already empty.
char *ACL_nextToken(char *text, char delimiter);

// Splits one line (without its newline) at its first blank into a new
// subject and resource: 1, or 0 when the line has no blank or holds a NUL
// (nothing allocated).  The one line rule of the loader and the meta-services.
int ACL_splitLine(const char *line, size_t len, char **subject,
                  char **resource);

ACLE *ACLE_new(const char *subject, const char *resource);
// Copies the subject, takes over the resource (freed on failure too).
ACLE *ACLE_newSwallowResource(const char *subject, char *resource);
void ACLE_free(ACLE *entry);
unsigned long ACLE_hash(const ACLE *entry);
int ACLE_cmp(const ACLE *a, const ACLE *b);

#ifdef __cplusplus
}

#include <string_view>

#include "core/cursor.h"
#include "core/ptr.h"

namespace kavo::acl {

// Owns one list.
using AclPtr = kavo::Ptr<ACL, ACL_free>;

// The line rule in C++: splits at the first blank; false when there is
// none or the line holds a NUL.  The views point into line.
bool splitLine(std::string_view line, std::string_view *subject,
               std::string_view *resource);

// Logs a malformed line of a producer's ACL field that was skipped; the
// same line of the same field is logged once per process.
void reportMalformed(std::string_view producer, std::string_view field,
                     std::string_view line, size_t number);

}  // namespace kavo::acl
#endif

#endif
