/*
 * Turns directory questions into DNS queries and their answers into owned C texts, address arrays
 * and OpenSSL stacks. A public call joins fixed labels with its argument, dir_name adds the zone,
 * and a primitive asks DNS_ask for one record type and converts the answers. Organisations and
 * stations need further look-ups for each entry. Partial results stay in smart pointers until the
 * final release, so an early return frees them. The state shared between calls is the verdict
 * cache, which DNS_certIsValid consults before it asks and fills afterwards.
 */
#include "core/dns_client.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"

// Owns both texts: PINFO_free releases them with the struct, so they must come from the OpenSSL
// allocator and belong to one PINFO at a time.
struct PINFO_st {
  char *shortName;
  char *longName;
};

namespace {

// Directory layout: the first labels of each kind of record.
constexpr char kAllConsumers[] = "allconsumers.";
constexpr char kAllProducers[] = "allproducers.";
constexpr char kOrgsInGroup[] = "orgs-in-group.";
constexpr char kFullName[] = "fullname.";
constexpr char kConsumers[] = "consumers.";
constexpr char kProducers[] = "producers.";
constexpr char kSign[] = "sign.";
constexpr char kCa[] = "ca.";
// These three begin with a dot because they follow a digest or key name within the query name.
// Every label text here ends with a dot, since the zone comes directly after it.
constexpr char kCerts[] = ".certs.";
constexpr char kDhPublic[] = ".dhpublic.";
constexpr char kDhOrg[] = ".dhorg.";
constexpr char kMonitors[] = "monitors.";
constexpr char kContacts[] = "contacts.";
constexpr char kPhones[] = "phones.";

// What a validity record holds for a valid certificate.
constexpr std::string_view kValid = "valid";
// Certificate type, key tag and algorithm before a CERT record's DER.
constexpr size_t kCertHeader = 5;
// Flags, protocol and algorithm before a KEY record's key.
constexpr size_t kKeyHeader = 4;

using Text = kavo::OpenSSLPtr<char>;
using Strings = kavo::Ptr<STACK_OF(OPENSSL_STRING), DNS_freeStrings>;
using Certs = kavo::X509StackPtr;

// OPENSSL_free is a macro, so the stack's pop_free needs a real function whose address it can
// take.
void free_string(char *s) { OPENSSL_free(s); }

// The records of an answer list in order, for range loops.
class Records {
 public:
  // The list is borrowed and must outlive the loop. It must not be null: the stack's count is then
  // -1, which an index rising from 0 does not meet, so callers test the answer list first.
  explicit Records(const STACK_OF(Q_ANSWER) * list) : list_(list) {}
  struct Iterator {
    const STACK_OF(Q_ANSWER) * list;
    int index;
    // An element may itself be null, so loops check the pointer before they read the record.
    const Q_ANSWER *operator*() const { return sk_Q_ANSWER_value(list, index); }
    Iterator &operator++() {
      ++index;
      return *this;
    }
    bool operator!=(const Iterator &other) const {
      return index != other.index;
    }
  };
  Iterator begin() const { return {list_, 0}; }
  Iterator end() const { return {list_, sk_Q_ANSWER_num(list_)}; }

 private:
  const STACK_OF(Q_ANSWER) * list_;
};

// Reads the record at once, so the caller must have ruled out null.
bool is_in(const Q_ANSWER *answer, int type) {
  return answer->dnsClass == DNS_CLASS_IN && answer->type == type;
}

// The first answer, which must be an IN record of type; null with
// missing_reason or wrong_type_reason queued under function otherwise.
const Q_ANSWER *first_answer(const STACK_OF(Q_ANSWER) * answers, int type,
                             int function, int missing_reason,
                             int wrong_type_reason, kavo::err::Site at = {}) {
  // An empty list and a null first element both end as missing_reason. Later answers are not
  // looked at, so a record of another type in front fails the call even if a fitting one follows.
  const Q_ANSWER *first =
      sk_Q_ANSWER_num(answers) > 0 ? sk_Q_ANSWER_value(answers, 0) : nullptr;
  if (!first)
    return KAVO_FAIL(
        nullptr, ERR_UTIL_error(function, missing_reason, at.file, at.line));
  if (!is_in(first, type))
    return KAVO_FAIL(
        nullptr, ERR_UTIL_error(function, wrong_type_reason, at.file, at.line));
  return first;
}

// The bytes of a record's data after a fixed header; empty when the data
// is not longer than the header.
std::string_view data_after(const Q_ANSWER *answer, size_t header) {
  // The signed length is tested before the cast, because a negative one would become a huge
  // size_t. With a header of 5, data of 805 bytes gives the 800 bytes from offset 5, and data of 5
  // bytes gives an empty view. The view points into the answer and ends with it.
  if (!answer->data || answer->dataLength <= 0) return {};
  size_t len = static_cast<size_t>(answer->dataLength);
  if (len <= header) return {};
  return {reinterpret_cast<const char *>(answer->data) + header, len - header};
}

// The query name made of parts and the zone, as a text for the resolver.
std::optional<std::string> dir_name(
    std::initializer_list<std::string_view> parts) {
  // The parts are joined without separators, so callers supply the dots: "fullname.", "abc" and
  // "." give "fullname.abc." before the zone is added.
  std::string relative;
  for (std::string_view part : parts) relative += part;
  return kavo::dns::name_in_zone(relative);
}

// A new NUL-terminated copy of bytes; null when memory runs out (nothing
// queued: the callers queue under their own function codes).
char *copy_text(std::string_view bytes) {
  auto *copy = static_cast<char *>(OPENSSL_malloc(bytes.size() + 1));
  if (!copy) return nullptr;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return copy;
}

// Null stands for a name that could not be built, a failed look-up and an answer without texts
// alike; the error queue tells them apart.
STACK_OF(OPENSSL_STRING) *
    strings_of(std::initializer_list<std::string_view> parts) {
  std::optional<std::string> name = dir_name(parts);
  return name ? do_DNS_get_string_stack(name->c_str()) : nullptr;
}

STACK_OF(X509) * certs_of(std::initializer_list<std::string_view> parts) {
  std::optional<std::string> name = dir_name(parts);
  return name ? do_DNS_getCerts(name->c_str()) : nullptr;
}

uint32_t *addresses_of(std::initializer_list<std::string_view> parts) {
  std::optional<std::string> name = dir_name(parts);
  return name ? DNS_getCommonIPByName(name->c_str()) : nullptr;
}

// This and pinfo_free_item have exactly the callback types of DNS_getAllxxxers, so no function
// pointer has to be cast.
void *pinfo_create_item(const unsigned char *bytes, int len) {
  return PINFO_create(bytes, len);
}

void pinfo_free_item(void *item) { PINFO_free(static_cast<PINFO *>(item)); }

// The cast of the untyped stack holds because pinfo_create_item makes every item in it. Callers
// get an empty list, not null, when the look-up itself fails.
STACK_OF(PINFO) * organisations(const char *prefix) {
  return reinterpret_cast<STACK_OF(PINFO) *>(
      DNS_getAllxxxers(prefix, pinfo_create_item, pinfo_free_item));
}

// The verdict of the records found for a certificate's validity name.
int validity_of(const STACK_OF(Q_ANSWER) * answers) {
  // No record is a verdict of its own, 0, and queues nothing. Otherwise there must be exactly one
  // record, even if several would agree. The null test has to come before is_in and first_string,
  // which read the record. The text must match exactly: "valid" gives 1, while "Valid" or "valid "
  // gives -1.
  int count = sk_Q_ANSWER_num(answers);
  if (count == 0) return 0;
  int reason = 0;
  const Q_ANSWER *record = sk_Q_ANSWER_value(answers, 0);
  if (count > 1)
    reason = UTIL_R_INVALID_CERTIFICATE_VALIDATION_RECORD_DATA_COUNT;
  else if (!record)
    reason = UTIL_R_NULL_CERTIFICATE_VALIDATION_DATA_RECORD;
  else if (!is_in(record, DNS_TYPE_TXT))
    reason = UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA_TYPE;
  else if (kavo::dns::first_string(*record) != kValid)
    reason = UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA;
  if (reason) return KAVO_FAIL(-1, UTILerr(UTIL_F_DNS_CERTISVALID, reason));
  return 1;
}

// A record's TTL as DNS reads it: one with the top bit set counts as 0
// (RFC 2181, 8), whatever a server sends.
uint32_t record_ttl(const Q_ANSWER *record) {
  if (!record) return 0;
  // 0x7fffffff is the largest TTL that passes unchanged; 0x80000000 already gives 0.
  return record->ttl & 0x80000000u ? 0 : record->ttl;
}

// The seconds a verdict of validity_of may be kept for: the record's TTL
// for "valid", up to the ceiling, so that a revocation reaches the process
// in bounded time whatever the directory says; the short negative time (or
// a shorter record TTL) for "no record"; none for a failure.
uint32_t verdict_ttl(int verdict, const STACK_OF(Q_ANSWER) * answers) {
  if (verdict < 0) return 0;
  const Q_ANSWER *record =
      sk_Q_ANSWER_num(answers) > 0 ? sk_Q_ANSWER_value(answers, 0) : nullptr;
  // A "valid" record with TTL 60 is kept for 60 seconds and one with TTL 3600 for 300. An empty
  // answer has no record to take a TTL from and gets the fixed 5 seconds.
  if (verdict == 1)
    return std::min<uint32_t>(record_ttl(record), DNS_VERDICT_MAX_SECONDS);
  return record ? std::min<uint32_t>(record_ttl(record), DNS_NEGATIVE_SECONDS)
                : DNS_NEGATIVE_SECONDS;
}

// Validity verdicts of a resident daemon, by query name.  Every handshake
// asks for the peer's certificate: without them a busy daemon asks the
// same names many times a second.
class VerdictCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The table is emptied whichever way the switch goes, so turning it on starts without old
  // verdicts and repeating the call is a way to forget them.
  void keep(bool on) {
    std::lock_guard<std::mutex> hold(mutex_);
    on_.store(on);
    verdicts_.clear();
  }

  // The kept verdict of name, or nullopt when there is none younger than
  // its TTL.
  std::optional<int> find(const std::string &name) {
    // The flag is atomic so that a process that keeps no verdicts returns here without touching
    // the mutex.
    if (!on_.load()) return std::nullopt;
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = verdicts_.find(name);
    if (it == verdicts_.end()) return std::nullopt;
    // A verdict is stale from the very instant of its expiry. Erasing it here makes the caller ask
    // the directory and store a new one.
    if (Clock::now() >= it->second.expires) {
      verdicts_.erase(it);
      return std::nullopt;
    }
    return it->second.verdict;
  }

  // The seconds for which the kept verdict of name is still used, rounded
  // up; nullopt when none is kept.
  std::optional<long> seconds_left(const std::string &name) {
    // Only reads the table: an expired entry is reported as absent but left for find or make_room
    // to erase.
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = verdicts_.find(name);
    if (it == verdicts_.end()) return std::nullopt;
    auto left = it->second.expires - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    // With 1.2 seconds left the result is 2, so the figure is never shorter than the time the
    // verdict can still be used.
    return static_cast<long>(
        std::chrono::ceil<std::chrono::seconds>(left).count());
  }

  void store(const std::string &name, int verdict, uint32_t ttl) {
    // A ttl of 0 is how verdict_ttl marks a failure or a record that must not be kept, so such
    // verdicts stop here.
    if (!on_.load() || ttl == 0) return;
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    // Making room before the insertion keeps the table at no more than DNS_VALIDITY_CACHE_MAX
    // entries.
    if (verdicts_.size() >= DNS_VALIDITY_CACHE_MAX) make_room(now);
    try {
      // Overwrites an entry of the same name. Two threads that both missed the cache may both ask,
      // and the later store wins.
      verdicts_[name] = {verdict, now + std::chrono::seconds(ttl)};
    } catch (const std::bad_alloc &) {
      // Not kept: the next handshake asks again.
    }
  }

 private:
  // The expiry is a point on the steady clock, so changing the system's wall clock neither
  // prolongs nor shortens a verdict.
  struct Verdict {
    int verdict;
    Clock::time_point expires;
  };

  // Drops the expired verdicts, or all of them when none has expired.
  void make_room(Clock::time_point now) {
    // Runs with mutex_ already held by store; locking it again here would be an error, as
    // std::mutex is not recursive. erase returns the next iterator, which keeps the walk valid
    // while entries go.
    for (auto it = verdicts_.begin(); it != verdicts_.end();)
      it = now >= it->second.expires ? verdicts_.erase(it) : std::next(it);
    // Reached with a full table only if nothing had expired. Dropping everything costs new queries
    // but loses no information the directory does not hold.
    if (verdicts_.size() >= DNS_VALIDITY_CACHE_MAX) verdicts_.clear();
  }

  std::atomic<bool> on_{false};
  std::mutex mutex_;
  std::unordered_map<std::string, Verdict> verdicts_;
};

// A function-local static is built on first use, and the language makes that initialisation happen
// once even when several threads arrive together.
VerdictCache &verdict_cache() {
  static VerdictCache cache;
  return cache;
}

// The directory name of cert's validity record; nullopt (queued) on
// failure.
std::optional<std::string> validity_name(X509 *cert) {
  // SHA-1 is part of the record's name in the directory: another digest here would look up names
  // under which nothing is published. The same name is the cache key, so DNS_certIsValid and
  // kept_verdict_seconds must both get it from this function.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (!X509_digest(cert, EVP_sha1(), md, &md_len))
    return KAVO_FAIL(std::nullopt, UTILerr(UTIL_F_DNS_CERTISVALID,
                                           UTIL_R_ERROR_CALCULATING_DIGEST));
  Text hex(UTIL_hexEncode(md, md_len));
  if (!hex)
    return KAVO_FAIL(std::nullopt, UTILerr(UTIL_F_DNS_CERTISVALID,
                                           UTIL_R_ERROR_CALCULATING_DIGEST));
  return dir_name({hex.get(), kCerts});
}

// One station, or null when it cannot be resolved (its errors are taken
// off the queue again) or, with *failed set, when the whole call fails.
MONINFO *station(const char *hash, bool *failed) {
  // The mark is set before the look-ups, so that leaving before keep removes whatever they queued.
  kavo::err::Mark mark;
  Text key(DNS_getDHkeyByHash(hash));
  kavo::OpenSSLPtr<uint32_t> addresses;
  // The address is asked for only once a key is found, which spares a query for a station that
  // would be skipped anyway.
  if (key) addresses.reset(addresses_of({hash, ".", kMonitors}));
  if (!key || !addresses) return nullptr;
  // From here on failures concern the whole call, so their errors must stay queued for the caller.
  mark.keep();
  // The array ends with 0, so a 0 in front means that the answer held no usable address.
  if (addresses.get()[0] == 0) return nullptr;

  // Computed from the key just fetched, not from hash, so the long name describes the key that was
  // really published.
  Text key_name(PAIRSEAL2_keyname(key.get()));
  kavo::MonInfoPtr info(MONINFO_new());
  // The copy is tried only when info exists; a null name beside a null info is then not reported
  // as a second failure.
  Text name(info ? OPENSSL_strdup(hash) : nullptr);
  if (!key_name || !info || !name) {
    // Only the failed copy is queued here, because PAIRSEAL2_keyname and MONINFO_new queue their
    // own errors.
    if (info && !name) UTILerr(UTIL_F_DNS_GET_MONITORS, UTIL_R_MALLOC_FAILURE);
    *failed = true;
    return nullptr;
  }
  // Ownership moves only after every allocation has succeeded. MONINFO_free later releases all
  // three texts.
  info->name = name.release();
  info->keyName = key_name.release();
  info->key = key.release();
  // A station has room for one address, so the first A record in answer order is taken and any
  // others are dropped.
  info->address = addresses.get()[0];
  return info.release();
}

}  // namespace

extern "C" {

// ---- Records ----

PINFO *PINFO_new(char *shortName, char *longName) {
  auto *info = static_cast<PINFO *>(OPENSSL_zalloc(sizeof(PINFO)));
  // The two texts are left untouched on this path, which is why PINFO_create keeps its owners
  // until the call has succeeded.
  if (!info)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_PINFO_NEW, UTIL_R_MALLOC_FAILURE));
  info->shortName = shortName;
  info->longName = longName;
  return info;
}

void PINFO_free(PINFO *info) {
  if (!info) return;
  OPENSSL_free(info->shortName);
  OPENSSL_free(info->longName);
  OPENSSL_free(info);
}

// The text still belongs to info and must not be freed or used after PINFO_free.
const char *PINFO_peekShortName(const PINFO *info) {
  KAVO_REQUIRE("PINFO_peekShortName", info != nullptr);
  return info->shortName;
}

const char *PINFO_peekLongName(const PINFO *info) {
  KAVO_REQUIRE("PINFO_peekLongName", info != nullptr);
  return info->longName;
}

PINFO *PINFO_create(const unsigned char *bytes, int len) {
  KAVO_REQUIRE("PINFO_create", bytes != nullptr);
  // A negative length counts as empty, since the cast to size_t below would turn it into a huge
  // one.
  if (len < 0) len = 0;
  Text short_name(copy_text(
      {reinterpret_cast<const char *>(bytes), static_cast<size_t>(len)}));
  if (!short_name)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_PINFO_CREATE, UTIL_R_MALLOC_FAILURE));
  // A second query for each organisation, so listing n organisations asks the resolver n + 1
  // times.
  Text long_name(DNS_getFullName(short_name.get()));
  if (!long_name) {
    // For the short name "abc" without a full name the long name becomes "<abc>", so one missing
    // entry does not make DNS_getAllxxxers drop the whole list.
    std::string fallback = std::string("<") + short_name.get() + ">";
    long_name.reset(OPENSSL_strdup(fallback.c_str()));
    if (!long_name)
      return KAVO_FAIL(nullptr,
                       UTILerr(UTIL_F_PINFO_CREATE, UTIL_R_MALLOC_FAILURE));
  }
  PINFO *info = PINFO_new(short_name.get(), long_name.get());
  if (!info) return nullptr;
  // The PINFO owns both texts now; without these releases they would be freed a second time.
  short_name.release();
  long_name.release();
  return info;
}

MONINFO *MONINFO_new(void) {
  // Zeroed memory leaves the three texts null, so MONINFO_free can take a station that was never
  // filled in.
  auto *info = static_cast<MONINFO *>(OPENSSL_zalloc(sizeof(MONINFO)));
  if (!info) UTILerr(UTIL_F_MONINFO_NEW, UTIL_R_MALLOC_FAILURE);
  return info;
}

void MONINFO_free(MONINFO *info) {
  if (!info) return;
  OPENSSL_free(info->name);
  OPENSSL_free(info->keyName);
  OPENSSL_free(info->key);
  OPENSSL_free(info);
}

void DNS_freeStrings(STACK_OF(OPENSSL_STRING) * texts) {
  sk_OPENSSL_STRING_pop_free(texts, free_string);
}

// ---- Primitives ----

STACK_OF(OPENSSL_STRING) * do_DNS_get_string_stack(const char *name) {
  KAVO_REQUIRE("do_DNS_get_string_stack", name != nullptr);
  kavo::dns::AnswerListPtr answers(DNS_ask(name, DNS_TYPE_TXT, 0));
  if (!answers) return nullptr;
  Strings texts;
  for (const Q_ANSWER *answer : Records(answers.get())) {
    // Answers of other types or classes are passed over, not treated as failures.
    if (!answer || !is_in(answer, DNS_TYPE_TXT)) continue;
    // The list is created at the first TXT record, so an answer without any returns null rather
    // than an empty list.
    if (!texts) {
      texts.reset(sk_OPENSSL_STRING_new_null());
      if (!texts)
        return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GET_STRING_STACK,
                                          UTIL_R_MALLOC_FAILURE));
    }
    Text text(DNS_get_T_TXT(answer));
    if (!text) return nullptr;
    if (!sk_OPENSSL_STRING_push(texts.get(), text.get()))
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GET_STRING_STACK,
                                        UTIL_R_CANNOT_ADD_DNS_ANSWER_TO_STACK));
    // The stack holds the text only after a successful push; releasing earlier would leak it when
    // the push fails.
    text.release();
  }
  return texts.release();
}

char *do_DNS_getString(const char *name, int decode) {
  KAVO_REQUIRE("do_DNS_getString", name != nullptr);
  kavo::dns::AnswerListPtr answers(DNS_ask(name, DNS_TYPE_TXT, 0));
  if (!answers) return nullptr;
  const Q_ANSWER *first =
      first_answer(answers.get(), DNS_TYPE_TXT, UTIL_F_DNS_GETSTRING,
                   UTIL_R_NULL_DATA_RECORD, UTIL_R_INVALID_DATA_TYPE);
  if (!first) return nullptr;
  if (!decode) return DNS_get_T_TXT(first);
  // Decodes straight from the record's first string, without the intermediate copy that the plain
  // case returns.
  std::string_view text = kavo::dns::first_string(*first);
  size_t len = 0;
  return reinterpret_cast<char *>(
      UTIL_base64Decode(text.data(), static_cast<ssize_t>(text.size()), &len));
}

uint32_t *DNS_getCommonIPByName(const char *name) {
  KAVO_REQUIRE("DNS_getCommonIPByName", name != nullptr);
  kavo::dns::AnswerListPtr answers(DNS_ask(name, DNS_TYPE_A, 0));
  if (!answers) return nullptr;
  size_t count = static_cast<size_t>(sk_Q_ANSWER_num(answers.get()));
  // One more entry than there are answers, all zero, so a terminator remains even if every answer
  // is used. With three answers of which one is not an A record, two addresses are followed by two
  // zeros.
  kavo::OpenSSLPtr<uint32_t> addresses(
      static_cast<uint32_t *>(OPENSSL_zalloc((count + 1) * sizeof(uint32_t))));
  if (!addresses)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_DNS_GETIPBYNAME, UTIL_R_MALLOC_FAILURE));
  size_t taken = 0;
  for (const Q_ANSWER *answer : Records(answers.get())) {
    if (!answer)
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GETIPBYNAME,
                                        UTIL_R_NULL_IP_ADDRESS_DATA_RECORD));
    // Shorter data cannot hold an IPv4 address and is skipped, because the copy below reads four
    // bytes. taken does not advance for skipped records, which leaves no zero gap that would end
    // the list early.
    if (!is_in(answer, DNS_TYPE_A) || answer->dataLength < 4) continue;
    // Already in network byte order, as the message carries it.
    memcpy(&addresses.get()[taken++], answer->data, sizeof(uint32_t));
  }
  return addresses.release();
}

STACK_OF(X509) * do_DNS_getCerts(const char *name) {
  KAVO_REQUIRE("do_DNS_getCerts", name != nullptr);
  kavo::dns::AnswerListPtr answers(DNS_ask(name, DNS_TYPE_CERT, 0));
  if (!answers) return nullptr;
  Certs certs;
  for (const Q_ANSWER *answer : Records(answers.get())) {
    // Unlike a record of another type, a null record fails the whole call, and the certificates
    // decoded so far are freed with the list.
    if (!answer)
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GETCERTPBYNAME,
                                        UTIL_R_NULL_CERTIFICATE_DATA_RECORD));
    if (!is_in(answer, DNS_TYPE_CERT)) continue;
    if (!certs) {
      certs.reset(sk_X509_new_null());
      if (!certs)
        return KAVO_FAIL(
            nullptr, UTILerr(UTIL_F_DNS_GETCERTPBYNAME, UTIL_R_MALLOC_FAILURE));
    }
    std::string_view der = data_after(answer, kCertHeader);
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    const unsigned char *end = p + der.size();
    // The record's data is one certificate and nothing else.
    kavo::X509Ptr cert(
        der.empty() ? nullptr
                    : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it consumed, so p != end reveals trailing bytes. With 800 bytes
    // given and 790 consumed, the record is refused and so is the whole answer.
    if (!cert || p != end)
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GETCERTPBYNAME,
                                        UTIL_R_CANNOT_DECODE_CERTIFICATE));
    if (!sk_X509_push(certs.get(), cert.get()))
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GETCERTPBYNAME,
                                        UTIL_R_CANNOT_ADD_DNS_ANSWER_TO_STACK));
    // The push takes over the caller's reference without adding one, so cert must let go of it.
    cert.release();
  }
  return certs.release();
}

OPENSSL_STACK *DNS_getAllxxxers(const char *prefix, DNS_ITEM_CREATE create,
                                DNS_ITEM_FREE free_item) {
  KAVO_REQUIRE("DNS_getAllxxxers", prefix != nullptr);
  KAVO_REQUIRE("DNS_getAllxxxers", create != nullptr);
  KAVO_REQUIRE("DNS_getAllxxxers", free_item != nullptr);
  OPENSSL_STACK *items = OPENSSL_sk_new_null();
  if (!items)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_DNS_GETALLXXXERS, UTIL_R_MALLOC_FAILURE));
  std::optional<std::string> name = dir_name({prefix});
  kavo::dns::AnswerListPtr answers(
      name ? DNS_ask(name->c_str(), DNS_TYPE_TXT, 0) : nullptr);
  // A name that could not be built also ends here as an empty list. Callers thus have to look at
  // the error queue to tell a failed look-up from an empty directory.
  if (!answers) return items;

  // Frees the list with the items made so far. Reason 0 queues nothing and serves the case where
  // create has failed and reported for itself; the Site default records the place of the call.
  auto fail = [&](int reason, kavo::err::Site at = {}) {
    if (reason)
      ERR_UTIL_error(UTIL_F_DNS_GETALLXXXERS, reason, at.file, at.line);
    OPENSSL_sk_pop_free(items, free_item);
    return nullptr;
  };
  for (const Q_ANSWER *answer : Records(answers.get())) {
    if (!answer) return fail(UTIL_R_NULL_DATA_RECORD);
    if (!is_in(answer, DNS_TYPE_TXT)) continue;
    std::string_view text = kavo::dns::first_string(*answer);
    void *item = create(reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(text.size()));
    if (!item) return fail(0);
    if (!OPENSSL_sk_push(items, item)) {
      // The item is not in the list yet, so fail would not free it.
      free_item(item);
      return fail(UTIL_R_CANNOT_ADD_DNS_ANSWER_TO_STACK);
    }
  }
  return items;
}

STACK_OF(MONINFO) * do_DNS_getMonitors(STACK_OF(OPENSSL_STRING) * hashes) {
  // Takes the hashes before anything can fail, so each return below frees them; the raw pointer
  // stays usable until then.
  Strings owned(hashes);
  kavo::MonInfoListPtr stations;
  // Counting down produces the reverse order. A null list has the count -1, so the loop does not
  // run and the result is null.
  for (int i = sk_OPENSSL_STRING_num(hashes) - 1; i >= 0; i--) {
    const char *hash = sk_OPENSSL_STRING_value(hashes, i);
    if (!hash || !*hash) continue;
    bool failed = false;
    kavo::MonInfoPtr info(station(hash, &failed));
    // A station that cannot be resolved is skipped, but a failure such as lack of memory gives up
    // the stations already collected.
    if (failed) return nullptr;
    if (!info) continue;
    if (!stations) stations.reset(sk_MONINFO_new_null());
    if (!stations || !sk_MONINFO_push(stations.get(), info.get()))
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_GET_MONITORS,
                                        UTIL_R_CANNOT_ADD_DNS_ANSWER_TO_STACK));
    info.release();
  }
  return stations.release();
}

// ---- The directory ----

STACK_OF(PINFO) * DNS_getAllConsumers(void) {
  return organisations(kAllConsumers);
}

STACK_OF(PINFO) * DNS_getAllProducers(void) {
  return organisations(kAllProducers);
}

STACK_OF(PINFO) * DNS_getOrgsInGroup(const char *group) {
  KAVO_REQUIRE("DNS_getOrgsInGroup", group != nullptr);
  // The group "g1" gives the prefix "orgs-in-group.g1.", whose closing dot DNS_getAllxxxers
  // expects.
  std::string prefix = std::string(kOrgsInGroup) + group + ".";
  return organisations(prefix.c_str());
}

char *DNS_getFullName(const char *shortName) {
  KAVO_REQUIRE("DNS_getFullName", shortName != nullptr);
  // The directory publishes full names in Base64, hence the decode argument of 1 below.
  std::optional<std::string> name = dir_name({kFullName, shortName, "."});
  return name ? do_DNS_getString(name->c_str(), 1) : nullptr;
}

uint32_t *DNS_getConsumerIPByName(const char *name) {
  KAVO_REQUIRE("DNS_getConsumerIPByName", name != nullptr);
  return addresses_of({kConsumers, name, "."});
}

uint32_t *DNS_getProducerIPByName(const char *name) {
  KAVO_REQUIRE("DNS_getProducerIPByName", name != nullptr);
  return addresses_of({kProducers, name, "."});
}

STACK_OF(X509) * DNS_getConsumerCertsByName(const char *name) {
  KAVO_REQUIRE("DNS_getConsumerCertsByName", name != nullptr);
  return certs_of({kConsumers, name, "."});
}

STACK_OF(X509) * DNS_getProducerCertsByName(const char *name) {
  KAVO_REQUIRE("DNS_getProducerCertsByName", name != nullptr);
  return certs_of({kProducers, name, "."});
}

STACK_OF(X509) * DNS_getConsumerSignCertsByName(const char *name) {
  KAVO_REQUIRE("DNS_getConsumerSignCertsByName", name != nullptr);
  // Signing certificates live one label further down: the name "abc" is asked as
  // "sign.consumers.abc." and the zone.
  return certs_of({kSign, kConsumers, name, "."});
}

STACK_OF(X509) * DNS_getProducerSignCertsByName(const char *name) {
  KAVO_REQUIRE("DNS_getProducerSignCertsByName", name != nullptr);
  return certs_of({kSign, kProducers, name, "."});
}

STACK_OF(X509) * DNS_getCaCerts(void) { return certs_of({kCa}); }

int DNS_certIsValid(X509 *cert) {
  KAVO_REQUIRE("DNS_certIsValid", cert != nullptr);
  std::optional<std::string> name = validity_name(cert);
  if (!name) return -1;
  // A kept 0 is returned as well as a kept 1: the test is whether a verdict exists, not what it
  // says.
  if (std::optional<int> kept = verdict_cache().find(*name)) return *kept;
  // Asked without holding the cache's mutex, so a slow resolver does not hold up threads whose
  // verdicts are already kept. A null list is a failure, whereas an empty one is the "no record"
  // verdict.
  kavo::dns::AnswerListPtr answers(DNS_ask(name->c_str(), DNS_TYPE_TXT, 1));
  if (!answers) return -1;
  int verdict = validity_of(answers.get());
  // Attaches the name to the error that validity_of has just queued, so this must come before
  // anything else queues one.
  if (verdict < 0) ERR_add_error_data(1, name->c_str());
  // Failures pass through here too, but their time is 0 and store ignores them, so the next call
  // asks again.
  verdict_cache().store(*name, verdict, verdict_ttl(verdict, answers.get()));
  return verdict;
}

void DNS_keepValidityVerdicts(int keep) { verdict_cache().keep(keep != 0); }

char *DNS_getDHkeyByHash(const char *hash) {
  KAVO_REQUIRE("DNS_getDHkeyByHash", hash != nullptr);
  std::optional<std::string> name = dir_name({hash, kDhPublic});
  if (!name) return nullptr;
  kavo::dns::AnswerListPtr answers(DNS_ask(name->c_str(), DNS_TYPE_KEY, 0));
  if (!answers) return nullptr;
  const Q_ANSWER *first = first_answer(
      answers.get(), DNS_TYPE_KEY, UTIL_F_DNS_GETDHKEY,
      UTIL_R_NULL_DHKEY_DATA_RECORD, UTIL_R_INVALID_DHKEY_DATA_TYPE);
  if (!first) return nullptr;
  // A record of 260 bytes yields a key of 256. One with no more than the four header bytes yields
  // an empty view, which is reported below as a key that cannot be encoded.
  std::string_view key = data_after(first, kKeyHeader);
  char *text =
      key.empty() ? nullptr : UTIL_base64Encode(key.data(), key.size());
  if (!text) UTILerr(UTIL_F_DNS_GETDHKEY, UTIL_R_CANT_ENCODE_KEY);
  return text;
}

STACK_OF(OPENSSL_STRING) * DNS_getDHorgByHash(const char *hash) {
  KAVO_REQUIRE("DNS_getDHorgByHash", hash != nullptr);
  return strings_of({hash, kDhOrg});
}

STACK_OF(MONINFO) * DNS_getMonitors(void) {
  STACK_OF(OPENSSL_STRING) *hashes = strings_of({kMonitors});
  // do_DNS_getMonitors takes the hashes over, so they must not be freed here.
  return hashes ? do_DNS_getMonitors(hashes) : nullptr;
}

STACK_OF(OPENSSL_STRING) * DNS_getCentralEmail(void) {
  return strings_of({kContacts});
}

STACK_OF(OPENSSL_STRING) * DNS_getEmailByName(const char *name) {
  KAVO_REQUIRE("DNS_getEmailByName", name != nullptr);
  return strings_of({kContacts, name, "."});
}

STACK_OF(OPENSSL_STRING) * DNS_getPhoneByName(const char *name) {
  KAVO_REQUIRE("DNS_getPhoneByName", name != nullptr);
  return strings_of({kPhones, name, "."});
}

}  // extern "C"

namespace kavo::dns {

std::optional<long> kept_verdict_seconds(X509 *cert) {
  KAVO_REQUIRE("kept_verdict_seconds", cert != nullptr);
  std::optional<std::string> name = validity_name(cert);
  // nullopt can therefore also mean that the digest or the name failed, in which case
  // validity_name has queued the reason for a digest failure.
  if (!name) return std::nullopt;
  return verdict_cache().seconds_left(*name);
}

}  // namespace kavo::dns
