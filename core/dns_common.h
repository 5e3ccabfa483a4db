// The query side of the directory client: one look-up through the system
// resolver, the parser of the answer message, and the directory zone that
// every query name ends with.  The record kinds built on it (organisations,
// addresses, certificates, keys, stations) are in core/dns_client.h.
#ifndef KAVO_CORE_DNS_COMMON_H
#define KAVO_CORE_DNS_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/safestack.h>

#ifdef __cplusplus
extern "C" {
#endif

// Record types and the class the directory uses.
#define DNS_TYPE_A 1
#define DNS_TYPE_CNAME 5
#define DNS_TYPE_TXT 16
#define DNS_TYPE_KEY 25
#define DNS_TYPE_CERT 37
#define DNS_CLASS_IN 1

// Longest owner name kept, without its NUL.
#define DNS_MAX_NAME 1024

// One resource record of an answer.
typedef struct Q_ANSWER_st {
  char name[DNS_MAX_NAME + 1];  // owner name, expanded
  int type;
  int dnsClass;
  uint32_t ttl;
  int dataLength;
  unsigned char *data;  // dataLength bytes, owned (may be null when 0)
} Q_ANSWER;

DEFINE_STACK_OF(Q_ANSWER)

// A zeroed record (null with DNS_COMMON "malloc failure"); the free takes
// the data with it and accepts null.
Q_ANSWER *Q_ANSWER_new(void);
void Q_ANSWER_free(Q_ANSWER *answer);
// Frees a list of records and the records; null allowed.
void Q_ANSWER_freeList(STACK_OF(Q_ANSWER) * answers);

// The directory zone without a trailing dot, read once: the environment
// variable KAVO_DNS_ZONE when set, else the first line of "etc/dns_zone"
// under the top directory.  Null with DNS_COMMON "invalid dns name" when
// neither gives a usable name.
const char *DNS_peekZone(void);

// relative (which ends with ".") followed by the zone, as a new string, or
// null with DNS_COMMON "invalid dns name".  Names from outside go into
// query names, so a backslash (a resolver escape that could carry a query
// out of the zone), an empty label, a label longer than 63 or a name
// longer than 253 characters are refused.
char *DNS_nameInZone(const char *relative);

// The answer records of name and type, in answer order, or null on
// failure.  With empty_allowed non-zero a name without records (it does
// not exist, or the answer holds none) gives an empty list; resolver
// failures fail either way, with the name as the error's data.  No record is
// filtered: callers keep the class and type they asked for.
STACK_OF(Q_ANSWER) * DNS_ask(const char *name, int type, int empty_allowed);

// The parser behind DNS_ask: the answer section of the DNS message
// msg[0..len).  Everything is checked against the end of the message; a
// question or record that runs past it fails with DNS_COMMON "invalid data
// record", a name that does not expand with "dn expand failed".
STACK_OF(Q_ANSWER) *
    DNS_parseAnswer(const unsigned char *msg, size_t len, int empty_allowed);

// The first character-string of a TXT record as a new NUL-terminated text
// (empty for a record without data); a record of another type stops the
// program.  Null with DNS_GET_T_TXT "malloc failure".
char *DNS_get_T_TXT(const Q_ANSWER *answer);

#ifdef __cplusplus
}

#include <optional>
#include <string>
#include <string_view>

#include "core/ptr.h"

namespace kavo::dns {

// The owner of a list of answers.
using AnswerListPtr = Ptr<STACK_OF(Q_ANSWER), Q_ANSWER_freeList>;

// The first character-string of a TXT record's data: its length byte
// bounded by what the data holds.  Empty for empty data, and then too its
// data() is never null.
std::string_view first_string(const Q_ANSWER &answer);

// relative + zone, checked as DNS_nameInZone does; nullopt with the reason
// queued.
std::optional<std::string> name_in_zone(std::string_view relative);

}  // namespace kavo::dns
#endif

#endif
