#include "askgate/askgate.h"

#include <ctype.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <climits>
#include <string>

#include "askgate/async_queue.h"
#include "core/check.h"
#include "core/dns_client.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/fault.h"
#include "proxylib/soap/soap_builder.h"
#include "proxylib/startup.h"

namespace {

void cons_err(int function, int reason, kavo::err::Site at = {}) {
  ERR_CONSUMER_error(function, reason, at.file, at.line);
}

void free_pinfo_stack(STACK_OF(PINFO) * s) { sk_PINFO_pop_free(s, PINFO_free); }
void free_ginfo_stack(STACK_OF(GINFO) * s) { sk_GINFO_pop_free(s, GINFO_free); }
void free_x509_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
void free_strings(STACK_OF(OPENSSL_STRING) * s) { DNS_freeStrings(s); }

SoapMessage *form_response_fault(int rpc, const char *xmlns) {
  return SOAPM_createFaultStack(rpc, xmlns, "Server.Consumer.FormResponse",
                                "Cannot create SOAP response");
}

// Every directory answer: the look-up's fault when it fails, the answer,
// or the fault that says the answer could not be built.
template <class List, void (*Free)(List *)>
SoapMessage *directory_answer(int rpc, const char *xmlns, List *list,
                              const char *code, const char *text,
                              SoapMessage *(*build)(int, const char *,
                                                    const List *)) {
  kavo::Ptr<List, Free> owned(list);
  if (!owned) return SOAPM_createFaultStack(rpc, xmlns, code, text);
  SoapMessage *answer = build(rpc, xmlns, owned.get());
  return answer ? answer : form_response_fault(rpc, xmlns);
}

struct Wrapper {
  const char *service;
  int function;
  int reason;
  SoapMessage *(*handle)(const SoapMessage *request);
};

SoapMessage *list_producers(const SoapMessage *r) {
  return createListProducersResponse(r->rpc_encoded, r->xmlns);
}
SoapMessage *list_consumers(const SoapMessage *r) {
  return createListConsumersResponse(r->rpc_encoded, r->xmlns);
}
SoapMessage *list_groups(const SoapMessage *r) {
  return createListGroupsResponse(r->rpc_encoded, r->xmlns);
}
SoapMessage *async_next(const SoapMessage *r) {
  return processAsyncNext(ASKGATE_ASYNC_NEXT, r);
}
SoapMessage *async_last(const SoapMessage *r) {
  return processAsyncNext(ASKGATE_ASYNC_LAST, r);
}

// The directory meta-services, answered without the access check.
const Wrapper kDirectoryServices[] = {
    {"listProducers", CONSUMER_F_PROCESS_LIST_PRODUCERS_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_PRODUCERS_LIST, list_producers},
    {"listConsumers", CONSUMER_F_PROCESS_LIST_CONSUMERS_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_CONSUMERS_LIST, list_consumers},
    {"listGroups", CONSUMER_F_PROCESS_LIST_GROUPS_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_GROUPS_LIST, list_groups},
    {"getProducerData", CONSUMER_F_PROCESS_GET_PRODUCER_DATA_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_PRODUCER_DATA, createGetProducerDataResponse},
    {"getConsumerData", CONSUMER_F_PROCESS_GET_CONSUMER_DATA_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_CONSUMER_DATA, createGetConsumerDataResponse},
    {"getGroupData", CONSUMER_F_PROCESS_GET_GROUP_DATA_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_GROUP_DATA, createGetGroupDataResponse},
};

// The queue queries reveal the consumers' pending and delivered query ids,
// so they pass the consumer's access check like any query.
const Wrapper kQueueServices[] = {
    {"asyncNext", CONSUMER_F_PROCESS_ASYNC_INFO_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_ASYNC_MESSAGE_ID, async_next},
    {"asyncLast", CONSUMER_F_PROCESS_ASYNC_INFO_WRAPPER,
     CONSUMER_R_COULD_NOT_GET_ASYNC_MESSAGE_ID, async_last},
};

const Wrapper *find_service(const Wrapper *table, size_t n,
                            const std::string &service) {
  for (size_t i = 0; i < n; ++i)
    if (service == table[i].service) return &table[i];
  return nullptr;
}

void run_wrapper(const Wrapper &w, ConsumerContext *ctx) {
  SoapMessage *answer = w.handle(ctx->xml_query);
  if (answer)
    COCO_setXMLResponse(ctx, answer);
  else
    cons_err(w.function, w.reason);
}

bool access_allowed(ConsumerContext *ctx) {
  return isVemoActivated() || COCO_checkHTTPS(ctx);
}

void process_log_only(ConsumerContext *ctx) {
  const SoapMessage *q = ctx->xml_query;
  SoapMessage *answer = nullptr;
  if (access_allowed(ctx) && COCO_initRequestContext(ctx, 1) &&
      COCO_logOnlyRequest(ctx) && q->user_id && q->query_id)
    answer = SOAPM_createLogOnlyResponse(q->rpc_encoded, q->xmlns, q->sender,
                                         q->receiver, q->user_id, q->query_id,
                                         q->issue);
  if (answer)
    COCO_setXMLResponse(ctx, answer);
  else if (!ctx->response)
    cons_err(CONSUMER_F_PROCESS_LOG_ONLY_REQUEST,
             CONSUMER_R_CANNOT_LOG_REQUEST);
}

void process_ordinary(ConsumerContext *ctx) {
  if (!access_allowed(ctx)) return;
  if (COCO_queueAsyncMessage(ctx)) return;
  if (COCO_initRequestContext(ctx, 0) && COCO_sendQuery(ctx)) {
    COCO_saveSessionInfo(ctx);
    receiveAnswer(ctx);
  }
}

void dispatch(ConsumerContext *ctx) {
  const SoapMessage *q = ctx->xml_query;
  if (!q->query_name) {
    LOG_logAndAlertStack(LOG_ALERT, nullptr, 0, 0, q->sender, q->receiver,
                         nullptr, "Failed to determine query name", 1);
    return;
  }
  std::string prefix = q->rpc_encoded ? "kavo." : "tvn.";
  std::string name = q->query_name;
  std::string service = name.compare(0, prefix.size(), prefix) == 0
                            ? name.substr(prefix.size())
                            : std::string();
  if (const Wrapper *w = find_service(kDirectoryServices,
                                      std::size(kDirectoryServices), service)) {
    run_wrapper(*w, ctx);
  } else if (const Wrapper *w = find_service(
                 kQueueServices, std::size(kQueueServices), service)) {
    if (access_allowed(ctx)) run_wrapper(*w, ctx);
  } else if (service == "logOnly") {
    process_log_only(ctx);
  } else {
    process_ordinary(ctx);
  }
}

// The oldest pending (not removed) message of a queue in that state: 1
// with its id and received time, 0 when none is pending, -1 when the queue
// cannot be read.
int oldest_pending(AsyncQueue *queue, const AsyncQueueState &state,
                   long *received, char **id) {
  for (long n = state.first; n < state.first + state.count; ++n) {
    long removed = 0;
    if (!ASQU_readMsgInt(queue, n, "removed", &removed)) return -1;
    if (removed != 0) continue;
    if (!ASQU_readMsgInt(queue, n, "received", received)) return -1;
    *id = ASQU_readMsgString(queue, n, "id");
    return *id ? 1 : -1;
  }
  return 0;
}

// The message of the named queue that asyncNext (oldest pending) or
// asyncLast (last delivered) names, when it is older or newer than *best:
// it replaces *best and *value.  False when the queue cannot be read.
bool consider_queue(AsyncQueue *queue, const char *name, int mode, long *best,
                    kavo::OpenSSLPtr<char> *value) {
  long when = 0;
  char *id = nullptr;
  int found = -1;
  AsyncQueueState state{};
  // Both answers need a queue whose counters can be read.
  if (ASQU_useProducer(queue, name) && ASQU_readLock(queue) &&
      ASQU_getState(queue, &state))
    found = mode == ASKGATE_ASYNC_NEXT
                ? oldest_pending(queue, state, &when, &id)
                : ASQU_lastSuccess(queue, &when, &id);
  ASQU_unlock(queue);
  kavo::OpenSSLPtr<char> owned(id);
  if (found < 0) return false;
  bool better = mode == ASKGATE_ASYNC_NEXT ? when <= *best : when > *best;
  if (found == 1 && better) {
    *best = when;
    *value = std::move(owned);
  }
  return true;
}

constexpr char kQueueFault[] = "Server.Consumer.AsyncQueue";
constexpr char kQueueFaultText[] = "Cannot read asynchronous queue";

// The fault of an asyncNext or asyncLast that cannot read what it was asked
// about; the queued errors name the queues.
SoapMessage *queue_fault(const SoapMessage *request) {
  return SOAPM_createFaultStack(request->rpc_encoded, request->xmlns,
                                kQueueFault, kQueueFaultText);
}

}  // namespace

extern "C" {

int isVemoActivated(void) {
  std::string path = std::string(UTIL_peekKavoTop() ? UTIL_peekKavoTop() : "") +
                     ASKGATE_VEMO_FILE;
  struct stat st;
  // The switch disables the consumers' access check, so only root may
  // have set it.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

SoapMessage *createListConsumersResponse(int rpc, const char *xmlns) {
  return directory_answer<STACK_OF(PINFO), free_pinfo_stack>(
      rpc, xmlns, DNS_getAllConsumers(), "Server.Consumer.NoConsumerList",
      "Cannot get cosumer list", SOAPM_createListConsumersResponse);
}

SoapMessage *createListProducersResponse(int rpc, const char *xmlns) {
  return directory_answer<STACK_OF(PINFO), free_pinfo_stack>(
      rpc, xmlns, DNS_getAllProducers(), "Server.Consumer.NoProducerList",
      "Cannot get producer list", SOAPM_createListProducersResponse);
}

SoapMessage *createListGroupsResponse(int rpc, const char *xmlns) {
  return directory_answer<STACK_OF(GINFO), free_ginfo_stack>(
      rpc, xmlns, DNS_getAllGroups(), "Server.Consumer.NoGroupList",
      "Cannot get group list", SOAPM_createListGroupsResponse);
}

SoapMessage *createGetConsumerDataResponse(const SoapMessage *r) {
  if (!r->value) return nullptr;
  return directory_answer<STACK_OF(X509), free_x509_stack>(
      r->rpc_encoded, r->xmlns, DNS_getConsumerCertsByName(r->value),
      "Server.Consumer.NoConsumerCerts", "Cannot get certificates of consumer",
      SOAPM_createGetConsumerDataResponse);
}

SoapMessage *createGetProducerDataResponse(const SoapMessage *r) {
  if (!r->value) return nullptr;
  return directory_answer<STACK_OF(X509), free_x509_stack>(
      r->rpc_encoded, r->xmlns, DNS_getProducerCertsByName(r->value),
      "Server.Consumer.NoProducerCerts", "Cannot get certificates of producer",
      SOAPM_createGetProducerDataResponse);
}

SoapMessage *createGetGroupDataResponse(const SoapMessage *r) {
  if (!r->value) return nullptr;
  return directory_answer<STACK_OF(PINFO), free_pinfo_stack>(
      r->rpc_encoded, r->xmlns, DNS_getOrgsInGroup(r->value),
      "Server.Consumer.NoGroupList", "Cannot get group member list",
      SOAPM_createGetGroupDataResponse);
}

SoapMessage *processAsyncNext(int mode, const SoapMessage *request) {
  constexpr int F = CONSUMER_F_PROCESS_ASYNC_NEXT;
  std::string filter = request->value ? request->value : "";
  for (char &c : filter) c = static_cast<char>(tolower(c));
  AsyncQueue *raw = nullptr;
  KAVO_ENSURE(ASQU_new(&raw, nullptr), nullptr,
              cons_err(F, CONSUMER_R_CANNOT_ALLOCATE_NEW_QUEUE_OBJECT));
  kavo::Ptr<AsyncQueue *, ASQU_free> queue(&raw);
  kavo::Ptr<STACK_OF(OPENSSL_STRING), free_strings> names(
      ASQU_producerList(raw));
  if (!names) {
    // A spool that was never made has no queues.
    ERR_clear_error();
    names.reset(sk_OPENSSL_STRING_new_null());
  }
  KAVO_ENSURE(
      names, nullptr,
      cons_err(F, CONSUMER_R_CANNOT_GET_LIST_OF_EXISTING_PRODUCER_QUEUES));
  long best = mode == ASKGATE_ASYNC_NEXT ? LONG_MAX : 0;
  kavo::OpenSSLPtr<char> value;
  bool any_read = false, any_unreadable = false;
  while (sk_OPENSSL_STRING_num(names.get()) > 0) {
    kavo::OpenSSLPtr<char> name(sk_OPENSSL_STRING_pop(names.get()));
    KAVO_ENSURE(name, nullptr,
                cons_err(F, CONSUMER_R_INVALID_PRODUCER_NAME_FROM_LIBRARY));
    if (!filter.empty() && filter != name.get()) continue;
    if (consider_queue(raw, name.get(), mode, &best, &value)) {
      any_read = true;
      ERR_clear_error();
      continue;
    }
    cons_err(F, CONSUMER_R_CANNOT_READ_PRODUCERS_QUEUE);
    ERR_add_error_data(2, "producer=", name.get());
    // Asked about this queue alone, an empty answer would say that
    // nothing waits there.
    if (!filter.empty()) return queue_fault(request);
    // Asked about all of them, one broken queue must not hide the others:
    // the operator hears of it, the caller gets what can be read.
    LOG_logAndAlertStack(LOG_ALERT, kQueueFault, 0, 0, nullptr, nullptr,
                         nullptr, kQueueFaultText, 1);
    any_unreadable = true;
  }
  // The errors of every queue that could not be read are still queued.
  if (any_unreadable && !any_read) return queue_fault(request);
  SoapMessage *answer =
      mode == ASKGATE_ASYNC_NEXT
          ? SOAPM_createAsyncNextResponse(request->rpc_encoded, request->xmlns,
                                          value.get())
          : SOAPM_createAsyncLastResponse(request->rpc_encoded, request->xmlns,
                                          value.get());
  return answer ? answer
                : form_response_fault(request->rpc_encoded, request->xmlns);
}

int processAsyncInfoWrapper(int mode, ConsumerContext *ctx) {
  SoapMessage *answer = processAsyncNext(mode, ctx->xml_query);
  if (!answer)
    return KAVO_FAIL(0, cons_err(CONSUMER_F_PROCESS_ASYNC_INFO_WRAPPER,
                                 CONSUMER_R_COULD_NOT_GET_ASYNC_MESSAGE_ID));
  COCO_setXMLResponse(ctx, answer);
  return 1;
}

int processQuery(int never_queue) {
  ERR_clear_error();
  ConsumerContext *ctx = nullptr;
  int ready = COCO_new(&ctx, never_queue);
  if (!ctx) {
    printInternalError();
    return 1;
  }
  if (ready) dispatch(ctx);
  int result = COCO_printErrorOrResponse(ctx);
  COCO_free(ctx);
  return result;
}

int askgate_main(int argc, char **argv) {
  // One query, then exit: tearing down OpenSSL's tables at exit is work
  // for nothing (3% of a query's instructions).  Must be the first call
  // into OpenSSL to take effect.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // A producer that goes away while we write must cost a fault and a log
  // line, not the process: the web server would print its own error page.
  signal(SIGPIPE, SIG_IGN);
  UTIL_initLibrary();
  ERR_load_CONSUMER_strings();
  ERR_load_PROXYLIB_strings();
  ERR_load_ASYNC_strings();
  ERR_load_MIME_strings();
  LOG_setup("askgate", 0, LOG_USER);
  // Exactly the argument, so a longer or differently written one never
  // sends a query that was meant to be queued.
  int never_queue = argc > 1 && strcmp(argv[1], ASKGATE_PROC_ASYNC_ARG) == 0;
  int result = processQuery(never_queue);
  if (result != 0) LOG_lineStack(LOG_DEBUG, "askgate returned fault message");
  UTIL_cleanupLibrary();
  return result;
}

}  // extern "C"
