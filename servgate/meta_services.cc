/*
 * Builds a producer's answers to questions about itself, from its record in memory and its stored
 * branch of the configuration tree. Each PODA_create function checks the request first, then
 * gathers its data, and last hands the request's header values and the data to a SOAPM builder.
 * The list of methods comes from memory under the record's mutex; the other answers read the tree
 * through ProducerBranch, whose steps run in the order open, lock, enter, unlock. Lists travel in
 * owning wrappers, so an early return frees them. A failed step gives null instead of a partial
 * message.
 */
#include "servgate/meta_services.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "core/check.h"
#include "core/ktree.h"
#include "servgate/access.h"

namespace {

using AceList = kavo::StackPtr<STACK_OF(SoapMessageAce), SoapMessageAce_free>;

constexpr const char *kAdapterState = "adapter_state";
constexpr const char *kAdapterTestPeriod = "adapter_test_period";
// Without a period the adapter prober tests every minute.
constexpr long kDefaultTestPeriod = 60;

// The numbers go through parseAclLine to SoapMessageAce_new as the entry's kind, so they must not
// be renumbered. formatAcls pairs them with the user, group and seal fields, in that order.
enum AceKind { kConsumerAce = 0, kGroupAce = 1, kSecureAce = 2 };

// The record's own branch, read-locked, with the handle; both released on
// every path.  `open` fails without an error of this library when the tree
// cannot be opened or locked; `enter` fails when the branch is missing.
class ProducerBranch {
 public:
  bool open(const PODA *record) {
    tree_.reset(KTREE_new(record->config_root.c_str()));
    return tree_ != nullptr;
  }
  // Needs open first, because the lock is taken through that handle. The branch may be read only
  // when this gives true.
  bool lock() {
    lock_ = kavo::TreeLock(tree_.get(), kavo::TreeLock::kRead);
    return lock_.held();
  }
  // The path is relative to where the handle stands, so this works once after open: for a record
  // named "tax" it steps into the producers' branch and on to "/tax". A second call would start
  // from inside that branch.
  bool enter(const PODA *record) {
    std::string path = std::string(POCO_PRODUCERS_BRANCH) + "/" + record->name;
    return KTREE_forward(get(), path.c_str()) == 1;
  }
  KTree *get() const { return tree_.get(); }
  // Called by hand at the end of a reading, because callers treat a failed unlock as an error and
  // a destructor could not report it. Early returns leave the release to the members.
  bool unlock() { return lock_.unlock(); }

 private:
  kavo::KTreePtr tree_;
  kavo::TreeLock lock_;  // released before the handle goes
};

// The lines of a field of the record's branch.  A missing field is an
// empty list when missing_is_empty; a field that exists but cannot be read
// fails.  The error is queued under function/reason.
STACK_OF(OPENSSL_STRING) * read_lines(PODA *record, const char *field,
                                      bool missing_is_empty, int function,
                                      int reason, kavo::err::Site at = {}) {
  ProducerBranch branch;
  if (!branch.open(record) || !branch.lock()) return nullptr;
  if (!branch.enter(record))
    return KAVO_FAIL(nullptr,
                     ERR_PRODUCER_error(function, reason, at.file, at.line));
  // The type is asked first because a null from the read below does not tell a missing field from
  // an unreadable one. A missing field becomes an empty list only for callers that allow it: an
  // absent ACL has no entries, while an absent query list is a failure.
  int type = KTREE_getFileType(branch.get(), field);
  if (type == KTREE_TYPE_MISSING && missing_is_empty) {
    auto *empty = sk_OPENSSL_STRING_new_null();
    if (!empty)
      ERR_PRODUCER_error(function, ERR_R_MALLOC_FAILURE, at.file, at.line);
    return empty;
  }
  kavo::KTreeStringList lines(KTREE_readStringList(branch.get(), field));
  if (!lines)
    return KAVO_FAIL(nullptr,
                     ERR_PRODUCER_error(function, reason, at.file, at.line));
  // The lines are already in memory here, but a failed unlock still drops them and fails the call.
  if (!branch.unlock())
    return KAVO_FAIL(
        nullptr,
        ERR_PRODUCER_error(function, PRODUCER_R_CANNOT_UNLOCK_CONFIGURATION,
                           at.file, at.line));
  return lines.release();
}

bool is_request(const SoapMessage *request) {
  return request && SOAPM_isRequest(request);
}

// The answer's header repeats these four of the request; a request that
// lacks one cannot be answered.
bool has_answer_header(const SoapMessage *request) {
  return is_request(request) && request->sender && request->receiver &&
         request->user_id && request->query_id;
}

SoapMessage *fail_message(int function, int reason, kavo::err::Site at = {}) {
  return KAVO_FAIL(nullptr,
                   ERR_PRODUCER_error(function, reason, at.file, at.line));
}

// Passes the answer through and queues an error only when the builder gave null, so the
// PODA_create functions can end in one return statement for both outcomes.
SoapMessage *built(SoapMessage *answer, int function, kavo::err::Site at = {}) {
  if (!answer)
    ERR_PRODUCER_error(function, PRODUCER_R_CANNOT_GENERATE_RESPONSE, at.file,
                       at.line);
  return answer;
}

// A malformed line is skipped like the loader skips it (its number counts
// the non-empty lines the list holds); false only when memory runs out.
bool append_entries(STACK_OF(SoapMessageAce) * out,
                    const STACK_OF(OPENSSL_STRING) * lines, int kind,
                    const PODA *record, const char *field) {
  for (int i = 0; i < sk_OPENSSL_STRING_num(lines); i++) {
    const char *line = sk_OPENSSL_STRING_value(lines, i);
    std::string_view subject, resource;
    // The line is split here although parseAclLine splits it again, so that a null from
    // parseAclLine can only mean that no entry could be made. Without this check one malformed
    // line would fail the whole answer.
    if (!kavo::acl::splitLine(line, &subject, &resource)) {
      // The index starts at 0 and the reported number at 1: the third line held, at index 2, is
      // reported as 3.
      kavo::acl::reportMalformed(record->name, field, line,
                                 static_cast<size_t>(i) + 1);
      continue;
    }
    SoapMessageAce *ace = parseAclLine(line, kind);
    if (!ace) return false;
    // A successful push gives the entry to the list. After a failed one nothing owns it, so it is
    // freed here.
    if (!sk_SoapMessageAce_push(out, ace)) {
      SoapMessageAce_free(ace);
      return false;
    }
  }
  return true;
}

// The state the adapter prober recorded, or -1 with the failure queued.
int adapter_state(PODA *record) {
  constexpr int F = PRODUCER_F_CREATE_GET_STATE_RESPONSE;
  ProducerBranch branch;
  if (!branch.open(record))
    return KAVO_FAIL(-1, PRODUCERerr(F, PRODUCER_R_CANNOT_OPEN_CONFIGURATION));
  if (!branch.lock())
    return KAVO_FAIL(-1, PRODUCERerr(F, PRODUCER_R_CANNOT_LOCK_CONFIGURATION));
  // The record's own branch: the request's producer header names the
  // producer only as the consumer wrote it.
  if (!branch.enter(record))
    return KAVO_FAIL(-1, PRODUCERerr(F, PRODUCER_R_CANNOT_LOAD_ADAPTER_STATE));
  // Both values are read under the same lock. With state 3 and no period stored, the period
  // becomes 60 and the result is 3; with state 3 and period 0 the result is 0. A stored negative
  // state also ends as 0, which keeps -1 free to mean failure.
  long state = 0, period = 0;
  if (!KTREE_readIntDefault(branch.get(), kAdapterState, &state, 0))
    return KAVO_FAIL(-1, PRODUCERerr(F, PRODUCER_R_CANNOT_LOAD_ADAPTER_STATE));
  if (!KTREE_readIntDefault(branch.get(), kAdapterTestPeriod, &period,
                            kDefaultTestPeriod))
    return KAVO_FAIL(
        -1, PRODUCERerr(F, PRODUCER_R_CANNOT_LOAD_ADAPTER_TEST_PERIOD));
  if (!branch.unlock())
    return KAVO_FAIL(-1,
                     PRODUCERerr(F, PRODUCER_R_CANNOT_UNLOCK_CONFIGURATION));
  // Without a prober for this producer nothing is known of its adapter.
  if (period <= 0 || state < 0 || state > INT_MAX) return 0;
  return static_cast<int>(state);
}

STACK_OF(OPENSSL_STRING) * allowed_methods(PODA *record, const char *consumer) {
  kavo::KTreeStringList all(read_lines(record, ACL_FIELD_QUERY_LIST, false,
                                       PRODUCER_F_READ_QUERY_LIST,
                                       PRODUCER_R_CANNOT_READ_QUERY_LIST));
  if (!all) {
    return KAVO_FAIL(nullptr,
                     PRODUCERerr(PRODUCER_F_GET_ALLOWED_METHODS_LIST,
                                 PRODUCER_R_CANNOT_READ_QUERY_LIST),
                     KAVO_DATA(record->name));
  }
  kavo::KTreeStringList allowed(sk_OPENSSL_STRING_new_null());
  if (!allowed)
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_GET_ALLOWED_METHODS_LIST,
                                          ERR_R_MALLOC_FAILURE));
  // The tree is no longer locked here: the checks may ask the directory.
  for (int i = 0; i < sk_OPENSSL_STRING_num(all.get()); i++) {
    char *name = sk_OPENSSL_STRING_value(all.get(), i);
    // Anything but 1 leaves the name out, so a check that goes wrong counts as a refusal of that
    // name and the rest of the list is still answered.
    if (PODA_isAllowedQuery(record, name, consumer) != 1) continue;
    if (!sk_OPENSSL_STRING_push(allowed.get(), name))
      return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_GET_ALLOWED_METHODS_LIST,
                                            ERR_R_MALLOC_FAILURE));
    // The name now belongs to the allowed list, so its old slot is emptied; otherwise both
    // wrappers would free the same string. The push has to come first: when it fails, the name
    // still belongs to the full list and is freed with it.
    sk_OPENSSL_STRING_set(all.get(), i, nullptr);
  }
  // The refusals of the names left out are not failures of the answer.
  ERR_clear_error();
  return allowed.release();
}

STACK_OF(SoapMessageAce) * service_acl(PODA *record, const char *service) {
  constexpr int F = PRODUCER_F_GET_SERVICE_ACL_LIST;
  // The whole ACL is built and then filtered, so malformed lines are skipped and entries ordered
  // just as in the full ACL answer. A service that no entry names gives an empty list, not a
  // failure.
  AceList all(formatAcls(record));
  if (!all)
    return KAVO_FAIL(nullptr, PRODUCERerr(F, PRODUCER_R_CANNOT_READ_ACL));
  // The entries are compared with the name left after stripping, so the version in the request
  // does not narrow the result.
  kavo::OpenSSLPtr<char> stripped(ACL_stripQueryVersion(service));
  if (!stripped)
    return KAVO_FAIL(nullptr, PRODUCERerr(F, PRODUCER_R_MALLOC_FAULURE));
  AceList kept(sk_SoapMessageAce_new_null());
  if (!kept)
    return KAVO_FAIL(nullptr, PRODUCERerr(F, PRODUCER_R_MALLOC_FAULURE));
  for (int i = 0; i < sk_SoapMessageAce_num(all.get()); i++) {
    SoapMessageAce *ace = sk_SoapMessageAce_value(all.get(), i);
    // An exact comparison, letter case included.
    if (strcmp(ace->query, stripped.get()) != 0) continue;
    if (!sk_SoapMessageAce_push(kept.get(), ace))
      return KAVO_FAIL(nullptr, PRODUCERerr(F, PRODUCER_R_MALLOC_FAULURE));
    // Ownership moves as in allowed_methods: push first, then empty the old slot, so that the
    // entry is freed once.
    sk_SoapMessageAce_set(all.get(), i, nullptr);
  }
  return kept.release();
}

}  // namespace

STACK_OF(OPENSSL_STRING) * readAcls(PODA *record, const char *field) {
  KAVO_REQUIRE("readAcls", record && field);
  return read_lines(record, field, true, PRODUCER_F_READ_ACLS,
                    PRODUCER_R_CANNOT_READ_ACL);
}

SoapMessageAce *parseAclLine(const char *line, int kind) {
  KAVO_REQUIRE("parseAclLine", line != nullptr);
  std::string_view subject, resource;
  // Null has two meanings for callers: no blank in the line, or no entry made below. A caller that
  // must tell them apart splits the line itself first, as append_entries does.
  if (!kavo::acl::splitLine(line, &subject, &resource)) return nullptr;
  // The views point into the line and do not end in a zero byte, so they are copied into strings
  // for the C interface. Those copies live only until the call returns.
  return SoapMessageAce_new(std::string(subject).c_str(),
                            std::string(resource).c_str(), kind);
}

STACK_OF(SoapMessageAce) * formatAcls(PODA *record) {
  KAVO_REQUIRE("formatAcls", record != nullptr);
  // Puts the producer's name on a failure, since the errors that read_lines queues for a field do
  // not carry it.
  auto fail = [&](kavo::err::Site at = {}) -> STACK_OF(SoapMessageAce) * {
    return KAVO_FAIL(
        nullptr,
        ERR_PRODUCER_error(PRODUCER_F_FORMAT_ACLS, PRODUCER_R_CANNOT_READ_ACL,
                           at.file, at.line),
        KAVO_DATA(record->name));
  };
  // The three lists are three separate readings, each with its own handle and lock. An absent
  // field gives an empty list, so null here is a real failure.
  kavo::KTreeStringList user(readAcls(record, ACL_FIELD_USER));
  if (!user) return fail();
  kavo::KTreeStringList group(readAcls(record, ACL_FIELD_GROUP));
  if (!group) return fail();
  kavo::KTreeStringList seal(readAcls(record, ACL_FIELD_SEAL));
  if (!seal) return fail();
  AceList entries(sk_SoapMessageAce_new_null());
  // The order of these calls is the order of the entries in the answer. The chain stops at the
  // first failure, and the wrapper frees what was gathered so far.
  if (!entries ||
      !append_entries(entries.get(), user.get(), kConsumerAce, record,
                      ACL_FIELD_USER) ||
      !append_entries(entries.get(), group.get(), kGroupAce, record,
                      ACL_FIELD_GROUP) ||
      !append_entries(entries.get(), seal.get(), kSecureAce, record,
                      ACL_FIELD_SEAL))
    return fail();
  return entries.release();
}

SoapMessage *PODA_createGetStateResponse(PODA *record,
                                         const SoapMessage *request) {
  KAVO_REQUIRE("PODA_createGetStateResponse", record != nullptr);
  constexpr int F = PRODUCER_F_CREATE_GET_STATE_RESPONSE;
  // Checked before the tree is opened, so a request that cannot be answered costs no lock.
  if (!has_answer_header(request))
    return fail_message(F, PRODUCER_R_INVALID_REQUEST);
  int state = adapter_state(record);
  // adapter_state has queued the reason already, so nothing is added here.
  if (state < 0) return nullptr;
  const SoapMessage *r = request;
  return built(SOAPM_createGetStateResponse(r->rpc_encoded, r->xmlns, r->sender,
                                            r->receiver, r->user_id,
                                            r->query_id, r->issue, state),
               F);
}

SoapMessage *PODA_createGetMethodsResponse(PODA *record,
                                           const SoapMessage *request) {
  KAVO_REQUIRE("PODA_createGetMethodsResponse", record != nullptr);
  constexpr int F = PRODUCER_F_CREATE_GET_METHODS_RESPONSE;
  if (!has_answer_header(request))
    return fail_message(F, PRODUCER_R_INVALID_REQUEST);
  kavo::KTreeStringList names(sk_OPENSSL_STRING_new_null());
  if (!names) return fail_message(F, ERR_R_MALLOC_FAILURE);
  {
    // PODA_replaceAcls may swap the query list at any time, so the names are copied under the
    // record's mutex. The block ends before the answer is built, which keeps that work outside the
    // lock.
    std::lock_guard<std::mutex> guard(record->mutex);
    // A record without a list gives an answer with no names rather than a failure.
    if (record->queries) {
      for (const std::string &name : *record->queries) {
        char *copy = OPENSSL_strdup(name.c_str());
        // A successful push hands the copy to the list. Otherwise it is freed here, and because
        // OPENSSL_free accepts null, a failed copy needs no branch of its own.
        if (!copy || !sk_OPENSSL_STRING_push(names.get(), copy)) {
          OPENSSL_free(copy);
          return fail_message(F, ERR_R_MALLOC_FAILURE);
        }
      }
    }
  }
  const SoapMessage *r = request;
  // The wrapper keeps the list while the answer is built and frees it when the function returns.
  return built(SOAPM_createGetMethodsResponse(
                   r->rpc_encoded, r->xmlns, r->sender, r->receiver, r->user_id,
                   r->query_id, r->issue, names.get()),
               F);
}

SoapMessage *PODA_createAllowedMethodsResponse(PODA *record,
                                               const SoapMessage *request) {
  KAVO_REQUIRE("PODA_createAllowedMethodsResponse", record != nullptr);
  constexpr int F = PRODUCER_F_CREATE_ALLOWED_METHODS_LIST_RESPONSE;
  if (!has_answer_header(request))
    return fail_message(F, PRODUCER_R_INVALID_REQUEST);
  // The consumer whose rights are checked is the request's sender. The names come from the stored
  // query list, not from the one in memory that getMethods uses, so the two answers can differ
  // until a reload.
  kavo::KTreeStringList names(allowed_methods(record, request->sender));
  if (!names) return fail_message(F, PRODUCER_R_CANNOT_GET_ALLOWED_METHODS);
  const SoapMessage *r = request;
  return built(SOAPM_createAllowedMethodsResponse(
                   r->rpc_encoded, r->xmlns, r->sender, r->receiver, r->user_id,
                   r->query_id, r->issue, names.get()),
               F);
}

SoapMessage *PODA_createGetProducerACLResponse(PODA *record,
                                               const SoapMessage *request) {
  KAVO_REQUIRE("PODA_createGetProducerACLResponse", record != nullptr);
  constexpr int F = PRODUCER_F_CREATE_GET_PRODUCER_ACL_RESPONSE;
  if (!has_answer_header(request))
    return fail_message(F, PRODUCER_R_INVALID_REQUEST);
  AceList entries(formatAcls(record));
  // Null means that the ACLs could not be read. A producer without entries gives an empty list and
  // still gets an answer.
  if (!entries) return fail_message(F, PRODUCER_R_CANNOT_GET_PRODUCER_ACL);
  const SoapMessage *r = request;
  return built(SOAPM_createGetProducerACLResponse(
                   r->rpc_encoded, r->xmlns, r->sender, r->receiver, r->user_id,
                   r->query_id, r->issue, entries.get()),
               F);
}

SoapMessage *PODA_createGetServiceACLResponse(PODA *record,
                                              const SoapMessage *request) {
  KAVO_REQUIRE("PODA_createGetServiceACLResponse", record != nullptr);
  constexpr int F = PRODUCER_F_CREATE_GET_SERVICE_ACL_RESPONSE;
  // The service name is the request's value, which has_answer_header does not check, so it is
  // tested here before service_acl uses it.
  if (!has_answer_header(request) || !request->value)
    return fail_message(F, PRODUCER_R_INVALID_REQUEST);
  AceList entries(service_acl(record, request->value));
  if (!entries) return fail_message(F, PRODUCER_R_CANNOT_GET_SERVICE_ACL);
  const SoapMessage *r = request;
  return built(SOAPM_createGetServiceACLResponse(
                   r->rpc_encoded, r->xmlns, r->sender, r->receiver, r->user_id,
                   r->query_id, r->issue, entries.get()),
               F);
}
