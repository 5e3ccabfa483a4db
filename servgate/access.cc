#include "servgate/access.h"

#include <openssl/err.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/util_err.h"
#include "proxylib/security/groupcert.h"

namespace {

// The document files a producer may publish beside its schema.
constexpr std::string_view kDocumentExtension = "xhtml";

void add_consumer_and_query(const char *consumer, const char *query) {
  ERR_add_error_data(4, "consumer=", consumer, ", query=", query);
}

// The directory's "no such record": an answer, not a failure.
bool is_empty_answer(unsigned long code) {
  return ERR_GET_LIB(code) == ERRLIB_number(&UTIL_error_library) &&
         ERR_GET_REASON(code) == UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER;
}

// The consumer's groups in the directory's order.  The directory client
// answers a failed look-up with an empty list too; only the entries the
// look-up queued tell the two apart, so they are compared with the queue
// as it was (the direct check may have queued its refusal before).
enum class Lookup { answered, failed };

Lookup groups_of(const char *consumer, kavo::GInfoListPtr *out) {
  size_t before = kavo::err::snapshot().size();
  out->reset(DNS_getGrouplist(consumer));
  if (!*out) return Lookup::failed;
  if (sk_GINFO_num(out->get()) > 0) return Lookup::answered;
  std::vector<kavo::err::Entry> queue = kavo::err::snapshot();
  for (size_t i = before; i < queue.size(); i++)
    if (!is_empty_answer(queue[i].code)) return Lookup::failed;
  return Lookup::answered;
}

// The first of the groups (in order) that the group ACL allows the query;
// null when none does.  Caller holds the record's mutex.
const char *first_allowed_group(PODA *record, STACK_OF(GINFO) * groups,
                                const char *query) {
  for (int i = 0; i < sk_GINFO_num(groups); i++) {
    const char *name = GINFO_peekName(sk_GINFO_value(groups, i));
    if (name && ACL_isAllowedQuery(record->group_acl.get(), query, name) == 1)
      return name;
  }
  return nullptr;
}

int fail_get(int reason, kavo::err::Site at = {}) {
  return KAVO_FAIL(0, ERR_PRODUCER_error(PRODUCER_F_MAKE_GET_REQUEST, reason,
                                         at.file, at.line));
}

// The directory of the schema URL: the URL itself when it has no path
// (its last "/" ends "http://" or "https://"), else the URL up to its last
// "/".
bool schema_directory(const std::string &schema_url, std::string *out) {
  size_t slash = schema_url.rfind('/');
  if (slash == std::string::npos)
    return fail_get(PRODUCER_R_INVALID_SCHEMA_URL);
  *out = (slash == 6 || slash == 7) ? schema_url : schema_url.substr(0, slash);
  return true;
}

// The URL of the request's file: the schema for an empty name, else a
// document named after one of the producer's services.
bool get_request_url(PODA *record, const char *file_name, std::string *url) {
  if (!file_name || !*file_name) {
    if (record->schema_url.empty()) return fail_get(PRODUCER_R_EMPTY_URL);
    *url = record->schema_url;
    return true;
  }
  std::string_view file(file_name);
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos)
    return fail_get(PRODUCER_R_INVALID_FILE_NAME);
  std::string service = record->name + "." + std::string(file.substr(0, dot));
  if (file.substr(dot + 1) != kDocumentExtension ||
      PODA_isSupportedQuery(record, service.c_str()) != 1)
    return fail_get(PRODUCER_R_FORBIDDEN_FILE_NAME);
  std::string directory;
  if (!schema_directory(record->schema_url, &directory)) return false;
  *url = directory + "/" + file_name;
  return true;
}

}  // namespace

int PODA_isSupportedQuery(PODA *record, const char *query) {
  KAVO_REQUIRE("PODA_isSupportedQuery", record && query);
  std::lock_guard<std::mutex> guard(record->mutex);
  return record->queries && record->queries->contains(query) ? 1 : 0;
}

int PODA_isDirectlyAllowedQuery(PODA *record, const char *query,
                                const char *consumer) {
  KAVO_REQUIRE("PODA_isDirectlyAllowedQuery", record && query && consumer);
  int allowed;
  {
    std::lock_guard<std::mutex> guard(record->mutex);
    allowed = ACL_isAllowedQuery(record->user_acl.get(), query, consumer);
  }
  if (allowed == 1) return 1;
  PRODUCERerr(PRODUCER_F_IS_DIRECTLY_ALLOWED_QUERY,
              PRODUCER_R_PERMISSION_DENIED);
  add_consumer_and_query(consumer, query);
  return 0;
}

int PODA_isGroupAllowedQuery(PODA *record, const char *query,
                             const char *consumer) {
  KAVO_REQUIRE("PODA_isGroupAllowedQuery", record && query && consumer);
  {
    // An empty group ACL allows nobody: no directory round trip for it.
    std::lock_guard<std::mutex> guard(record->mutex);
    if (ACL_entryCount(record->group_acl.get()) == 0) return 0;
  }
  kavo::GInfoListPtr groups;
  if (groups_of(consumer, &groups) == Lookup::failed) return -1;
  if (sk_GINFO_num(groups.get()) == 0) return 0;
  std::string chosen;
  {
    std::lock_guard<std::mutex> guard(record->mutex);
    const char *group = first_allowed_group(record, groups.get(), query);
    if (!group) return 0;
    chosen = group;
  }
  ERR_clear_error();
  // The membership proof takes the configuration's mutex: never under the
  // record's.
  return PODA_verifyGroupRelationship(consumer, chosen.c_str()) == 1 ? 1 : 0;
}

int PODA_verifyGroupRelationship(const char *org, const char *group) {
  KAVO_REQUIRE("PODA_verifyGroupRelationship", org && group);
  kavo::GroupCertListPtr certs(DNS_getGroupCertificates(group, org));
  if (!certs || sk_GROUPCERT_num(certs.get()) == 0) return 0;
  return POCO_verifyGroupCertificate(certs.get(), group, org);
}

int PODA_isAllowedQuery(PODA *record, const char *query, const char *consumer) {
  if (PODA_isDirectlyAllowedQuery(record, query, consumer) == 1) return 1;
  int result = PODA_isGroupAllowedQuery(record, query, consumer);
  if (result == 1) ERR_clear_error();
  return result;
}

int PODA_checkLegacyQuery(PODA *record, const char *consumer,
                          const SoapMessage *request) {
  KAVO_REQUIRE("PODA_checkLegacyQuery", record && consumer && request);
  const STACK_OF(OPENSSL_STRING) *queries = request->string_array;
  int count = queries ? sk_OPENSSL_STRING_num(queries) : 0;
  if (count <= 0) return 0;
  for (int i = 0; i < count; i++) {
    const char *query = sk_OPENSSL_STRING_value(queries, i);
    if (!query || PODA_isAllowedQuery(record, query, consumer) != 1) return 0;
  }
  return 1;
}

int PODA_isSealAllowed(PODA *record, const char *query, const char *consumer) {
  KAVO_REQUIRE("PODA_isSealAllowed", record && query && consumer);
  int allowed;
  {
    std::lock_guard<std::mutex> guard(record->mutex);
    allowed = ACL_isAllowedQuery(record->seal_acl.get(), query, consumer);
  }
  if (allowed == 0) return 0;
  if (allowed != 1) {
    PRODUCERerr(PRODUCER_F_PODA_IS_SEAL_ALLOWED,
                PRODUCER_R_CANNOT_CHECK_SEAL_PERMISSION);
    add_consumer_and_query(consumer, query);
    return -1;
  }
  ERR_clear_error();
  // The record's mutex is released before the proof, which takes the
  // configuration's (the order is configuration, then record).
  if (PODA_verifyGroupRelationship(consumer, PODA_SUPERVISION_GROUP) == 1)
    return 1;
  // No certificate in the directory is a plain "no"; any other failed
  // proof, queued or not, is an error of the check.
  unsigned long oldest = ERR_peek_error();
  if (oldest != 0 && is_empty_answer(oldest)) {
    ERR_clear_error();
    return 0;
  }
  PRODUCERerr(PRODUCER_F_PODA_IS_SEAL_ALLOWED,
              PRODUCER_R_CANNOT_VERIFY_GROUP_RELATIONSHIP);
  return -1;
}

int PODA_isThisQueryName(PODA *record, const char *method, const char *meta) {
  if (!record || !method || !meta) return 0;
  std::string_view name(record->name), text(method), suffix(meta);
  return text.size() == name.size() + 1 + suffix.size() &&
                 text.substr(0, name.size()) == name &&
                 text[name.size()] == '.' &&
                 text.substr(name.size() + 1) == suffix
             ? 1
             : 0;
}

int PODA_isGetStateName(PODA *record, const char *method) {
  return PODA_isThisQueryName(record, method, PODA_META_GET_STATE);
}
int PODA_isAllowedMethodsName(PODA *record, const char *method) {
  return PODA_isThisQueryName(record, method, PODA_META_ALLOWED_METHODS);
}
int PODA_isGetProducerACLName(PODA *record, const char *method) {
  return PODA_isThisQueryName(record, method, PODA_META_GET_PRODUCER_ACL);
}
int PODA_isGetMethodsName(PODA *record, const char *method) {
  return PODA_isThisQueryName(record, method, PODA_META_GET_METHODS);
}
int PODA_isGetServiceACLName(PODA *record, const char *method) {
  return PODA_isThisQueryName(record, method, PODA_META_GET_SERVICE_ACL);
}

int PODA_makeGetRequest(PODA *record, GET_REQUEST *request) {
  KAVO_REQUIRE("PODA_makeGetRequest", record && request);
  std::string url;
  if (!get_request_url(record, request->file_name, &url)) return 0;
  OPENSSL_free(request->full_url);
  request->full_url = OPENSSL_strdup(url.c_str());
  if (!request->full_url) return fail_get(PRODUCER_R_EMPTY_URL);
  return APO_makeGetRequest(record->adapter.get(), request);
}

APOQ *PODA_initAdapterQuery(PODA *record, int timeout) {
  KAVO_REQUIRE("PODA_initAdapterQuery", record != nullptr);
  if (record->adapter_url.empty())
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_PODA_INIT_ADAPTER_QUERY,
                                          PRODUCER_R_INVALID_ADAPTER_URL));
  APOQ *query = APOQ_new(record->adapter.get(), record->adapter_url.c_str(),
                         timeout, record->name.c_str());
  if (!query)
    PRODUCERerr(PRODUCER_F_PODA_INIT_ADAPTER_QUERY,
                PRODUCER_R_CANNOT_INITIALIZE_ADAPTER_QUERY);
  return query;
}
