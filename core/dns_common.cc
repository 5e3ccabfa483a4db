#include "core/dns_common.h"

#include <arpa/nameser.h>
#include <errno.h>
#include <netdb.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/cursor.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"

namespace {

// The answer buffer: the largest DNS message there is.
constexpr size_t kAnswerBufferSize = 65536;
// Header fields around the two counts read: id and flags before them,
// the authority and additional counts after.
constexpr size_t kIdAndFlags = 4;
constexpr size_t kOtherCounts = 4;
// Type and class after a question's name.
constexpr size_t kQuestionTail = 4;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;
constexpr char kZoneEnv[] = "KAVO_DNS_ZONE";
constexpr char kZoneFile[] = "etc/dns_zone";

// A bounds-checked reader over a byte string: every read either yields
// the next field and advances, or fails and leaves the cursor where it
// was.  No read ever looks past the end.
using kavo::Cursor;

using AnswerPtr = kavo::Ptr<Q_ANSWER, Q_ANSWER_free>;

void invalid_record(kavo::err::Site at = {}) {
  ERR_UTIL_error(UTIL_F_DNS_COMMON, UTIL_R_INVALID_DATA_RECORD, at.file,
                 at.line);
}

// Passes over a name in the compressed form: labels up to the root label
// or up to a compression pointer, which always ends a name.  Nothing is
// followed, so this cannot loop.
bool skip_name(Cursor *c) {
  for (;;) {
    uint8_t len;
    if (!c->u8(&len)) return false;
    if (len == 0) return true;
    switch (len & 0xC0) {
      case 0xC0:
        return c->skip(1);
      case 0x00:
        if (!c->skip(len)) return false;
        break;
      default:  // the extended label types were never deployed
        return false;
    }
  }
}

bool skip_questions(Cursor *c, uint16_t count) {
  for (uint16_t i = 0; i < count; i++) {
    if (!skip_name(c) || !c->skip(kQuestionTail)) return false;
  }
  return true;
}

// Expands the owner name at the cursor; pointers may lead anywhere in the
// message, and the resolver library refuses loops and names that do not
// fit.
bool read_owner_name(const unsigned char *msg, size_t len, Cursor *c,
                     char *out) {
  if (c->left() == 0) {
    invalid_record();
    return false;
  }
  errno = 0;
  int used = dn_expand(msg, msg + len, c->data(), out, DNS_MAX_NAME + 1);
  if (used < 0) {
    SYSerr(SYS_F_DN_EXPAND, errno ? errno : EMSGSIZE);
    UTILerr(UTIL_F_DNS_COMMON, UTIL_R_DN_EXPAND_FAILED);
    return false;
  }
  if (!c->skip(static_cast<size_t>(used))) {
    invalid_record();
    return false;
  }
  return true;
}

// One resource record; null with the reason queued.
AnswerPtr read_record(const unsigned char *msg, size_t len, Cursor *c) {
  AnswerPtr answer(Q_ANSWER_new());
  if (!answer) return nullptr;
  if (!read_owner_name(msg, len, c, answer->name)) return nullptr;

  uint16_t type, dns_class, data_len;
  uint32_t ttl;
  Cursor data;
  if (!c->u16(&type) || !c->u16(&dns_class) || !c->u32(&ttl) ||
      !c->u16(&data_len) || !c->bytes(data_len, &data)) {
    invalid_record();
    return nullptr;
  }
  answer->type = type;
  answer->dnsClass = dns_class;
  answer->ttl = ttl;
  answer->dataLength = data_len;
  if (data_len > 0) {
    answer->data = static_cast<unsigned char *>(OPENSSL_malloc(data_len));
    if (!answer->data)
      return KAVO_FAIL(nullptr,
                       UTILerr(UTIL_F_DNS_COMMON, UTIL_R_MALLOC_FAILURE));
    memcpy(answer->data, data.data(), data_len);
  }
  return answer;
}

STACK_OF(Q_ANSWER) * new_list() {
  STACK_OF(Q_ANSWER) *list = sk_Q_ANSWER_new_null();
  if (!list) UTILerr(UTIL_F_DNS_COMMON, UTIL_R_MALLOC_FAILURE);
  return list;
}

// No record: an empty list when the caller allows one.
STACK_OF(Q_ANSWER) * no_records(int empty_allowed) {
  if (!empty_allowed)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_COMMON,
                                      UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER));
  return new_list();
}

// The resolver's reason for a failed query.  HOST_NOT_FOUND is not one:
// the name does not exist, which is an answer without records.
int resolver_reason(int herr) {
  switch (herr) {
    case TRY_AGAIN:
      return UTIL_R_NON_AUTHORITATIVE_HOST_NOT_FOUND_OR_SERVERFAIL;
    case NO_RECOVERY:
      return UTIL_R_NON_RECOVERABLE_ERROR;
    case NO_DATA:
      return UTIL_R_NO_NEEDED_DATA_RECORD;
    default:
      return UTIL_R_DNS_QUERY_SYSTEM_ERROR;
  }
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    size_t label = (dot == std::string_view::npos ? name.size() : dot) - start;
    if (label == 0 || label > kMaxLabel) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string trim(std::string s) {
  const char *space = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  size_t last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

std::string zone_from_file() {
  const char *top = UTIL_peekKavoTop();
  if (!top) return {};
  std::string path = top;
  if (path.empty() || path.back() != '/') path += '/';
  path += kZoneFile;
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

std::optional<std::string> load_zone() {
  const char *env = getenv(kZoneEnv);
  std::string zone = trim(env ? std::string(env) : zone_from_file());
  // Written with or without the root's dot, the zone means the same.
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (!valid_name(zone)) return std::nullopt;
  return zone;
}

}  // namespace

namespace kavo::dns {

std::string_view first_string(const Q_ANSWER &answer) {
  // An empty text still points somewhere: callers pass the bytes on to
  // functions that refuse a null pointer.
  constexpr std::string_view kNoText = "";
  if (answer.dataLength <= 0 || !answer.data) return kNoText;
  size_t held = static_cast<size_t>(answer.dataLength) - 1;
  return {reinterpret_cast<const char *>(answer.data) + 1,
          std::min<size_t>(answer.data[0], held)};
}

std::optional<std::string> name_in_zone(std::string_view relative) {
  const char *zone = DNS_peekZone();
  if (!zone) return std::nullopt;
  std::string name(relative);
  name += zone;
  if (relative.empty() || relative.back() != '.' || !valid_name(name))
    return KAVO_FAIL(std::nullopt,
                     UTILerr(UTIL_F_DNS_COMMON, UTIL_R_INVALID_DNS_NAME));
  return name;
}

}  // namespace kavo::dns

extern "C" {

Q_ANSWER *Q_ANSWER_new(void) {
  auto *answer = static_cast<Q_ANSWER *>(OPENSSL_zalloc(sizeof(Q_ANSWER)));
  if (!answer) UTILerr(UTIL_F_DNS_COMMON, UTIL_R_MALLOC_FAILURE);
  return answer;
}

void Q_ANSWER_free(Q_ANSWER *answer) {
  if (!answer) return;
  OPENSSL_free(answer->data);
  OPENSSL_free(answer);
}

void Q_ANSWER_freeList(STACK_OF(Q_ANSWER) * answers) {
  sk_Q_ANSWER_pop_free(answers, Q_ANSWER_free);
}

const char *DNS_peekZone(void) {
  // Filled once; a static of this kind is initialised safely even when
  // several threads ask first.
  static const std::optional<std::string> zone = load_zone();
  if (!zone)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_DNS_COMMON, UTIL_R_INVALID_DNS_NAME));
  return zone->c_str();
}

char *DNS_nameInZone(const char *relative) {
  KAVO_REQUIRE("DNS_nameInZone", relative != nullptr);
  std::optional<std::string> name = kavo::dns::name_in_zone(relative);
  if (!name) return nullptr;
  char *copy = OPENSSL_strdup(name->c_str());
  if (!copy) UTILerr(UTIL_F_DNS_COMMON, UTIL_R_MALLOC_FAILURE);
  return copy;
}

STACK_OF(Q_ANSWER) *
    DNS_parseAnswer(const unsigned char *msg, size_t len, int empty_allowed) {
  if (!msg) len = 0;
  Cursor c(msg, len);
  uint16_t questions, answers;
  if (!c.skip(kIdAndFlags) || !c.u16(&questions) || !c.u16(&answers) ||
      !c.skip(kOtherCounts)) {
    invalid_record();
    return nullptr;
  }
  if (answers == 0) return no_records(empty_allowed);
  if (!skip_questions(&c, questions)) {
    invalid_record();
    return nullptr;
  }

  kavo::dns::AnswerListPtr list(new_list());
  if (!list) return nullptr;
  for (uint16_t i = 0; i < answers; i++) {
    AnswerPtr answer = read_record(msg, len, &c);
    if (!answer) return nullptr;
    if (!sk_Q_ANSWER_push(list.get(), answer.get()))
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_DNS_COMMON,
                                        UTIL_R_CANNOT_ADD_DNS_ANSWER_TO_STACK));
    answer.release();
  }
  return list.release();
}

STACK_OF(Q_ANSWER) * DNS_ask(const char *name, int type, int empty_allowed) {
  KAVO_REQUIRE("DNS_ask", name != nullptr);
  // On the heap: request threads may run on small stacks.
  kavo::OpenSSLPtr<> buffer(
      static_cast<unsigned char *>(OPENSSL_malloc(kAnswerBufferSize)));
  if (!buffer)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_DNS_COMMON, UTIL_R_MALLOC_FAILURE));
  h_errno = 0;
  int got = res_query(name, ns_c_in, type, buffer.get(),
                      static_cast<int>(kAnswerBufferSize));
  if (got < 0) {
    if (h_errno == HOST_NOT_FOUND) return no_records(empty_allowed);
    // The name tells the operator which look-up the resolver failed.
    UTILerr(UTIL_F_DNS_COMMON, resolver_reason(h_errno));
    ERR_add_error_data(1, name);
    return nullptr;
  }
  // The resolver reports the length the server sent, which can exceed
  // what it stored.
  size_t len = std::min(static_cast<size_t>(got), kAnswerBufferSize);
  return DNS_parseAnswer(buffer.get(), len, empty_allowed);
}

char *DNS_get_T_TXT(const Q_ANSWER *answer) {
  KAVO_REQUIRE("DNS_get_T_TXT", answer != nullptr);
  KAVO_REQUIRE("DNS_get_T_TXT", answer->type == DNS_TYPE_TXT);
  std::string_view text = kavo::dns::first_string(*answer);
  auto *copy = static_cast<char *>(OPENSSL_malloc(text.size() + 1));
  if (!copy)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_DNS_GET_T_TXT, UTIL_R_MALLOC_FAILURE));
  if (!text.empty()) memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // extern "C"
