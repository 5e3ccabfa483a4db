/*
 * Runs a single-threaded loop that sends a test query to each producer's adapter when its period
 * has elapsed and stores the outcome in the configuration tree. Loading has two stages: records
 * are read under the tree's read lock, then adapter settings and URLs are added after it is
 * released, because resetting a state needs the write lock. Each round compares next_test with one
 * clock reading, and probe_one turns the answer into a state, alerts and a namespace choice. The
 * stop descriptor is checked between producers and passed into each query, so shutdown does not
 * wait for a whole round.
 */
#include "svcprobe/svcprobe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/daemon.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/soap_builder.h"
#include "proxylib/startup.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/fault_msg.h"

// Owns its records: deleting the list frees every probe, so pointers taken from it die with it.
struct ProbeList_st {
  std::vector<ProducerProbe *> probes;
  ~ProbeList_st() {
    for (ProducerProbe *p : probes) freeProducerProbe(p);
  }
};

namespace {

constexpr char kProducersBranch[] = TREEPATH_PRODUCERS;

using ProbePtr = kavo::Ptr<ProducerProbe, freeProducerProbe>;

void log_ignored(const char *text, const std::string &name,
                 bool ignoring = false) {
  LOG_lineStack(LOG_WARNING, text);
  LOG_line(LOG_WARNING,
           ignoring ? "Ignoring producer '%s'" : "Ignore producer '%s'",
           name.c_str());
  // Emptying the OpenSSL error queue keeps this producer's errors out of the next producer's log
  // lines.
  ERR_clear_error();
}

// ---- loading ---------------------------------------------------------

// What one producer branch (tree inside it) says; false after logging.
bool read_probe(KTree *tree, ProducerProbe *probe, bool *no_adapter,
                in_addr_t *address, long *port, std::string *uri) {
  std::string name = probe->name;
  if (!KTREE_readIPNumber(tree, "peerip", address))
    return log_ignored("Cannot read peer IP", name), false;
  // A zero address returns false without a log line. The caller still queues the state for a reset
  // to untested.
  if (*address == 0) {
    *no_adapter = true;
    return false;
  }
  if (!KTREE_readInt(tree, "peerport", port))
    return log_ignored("Cannot read peer port", name), false;
  kavo::OpenSSLPtr<char> path(KTREE_readString(tree, "adapter_uri"));
  if (!path) return log_ignored("Cannot read adapter URI", name), false;
  *uri = path.get();
  if (!KTREE_readIntDefault(tree, "adapter_test_period", &probe->test_period,
                            SVCPROBE_DEFAULT_PERIOD))
    return log_ignored("Cannot read test adapter period", name), false;
  // An unreadable or out-of-range state does not reject the producer; a stored 7, for example,
  // simply becomes 0, untested.
  long state = SVCPROBE_STATE_UNTESTED;
  if (!KTREE_readIntDefault(tree, SVCPROBE_STATE_FIELD, &state,
                            SVCPROBE_STATE_UNTESTED) ||
      state < SVCPROBE_STATE_UNTESTED || state > SVCPROBE_STATE_FAILED)
    state = SVCPROBE_STATE_UNTESTED;
  ERR_clear_error();
  probe->state = static_cast<int>(state);
  // Only a failed read matters here. The text itself is dropped, since adapter_url takes the
  // scheme from the APO.
  kavo::OpenSSLPtr<char> type(
      KTREE_readStringDefault(tree, "peertype", "http"));
  if (!type) return log_ignored("Cannot read peer type", name, true), false;
  return true;
}

// Holds what the locked stage read until finish_probes can build the URL. The probe pointer is
// owning but raw, so code that discards a Pending must free it.
struct Pending {
  ProducerProbe *probe;
  in_addr_t address;
  long port;
  std::string uri;
};

// Reads every branch under the read lock.  States to reset are only
// collected: the write lock cannot be taken while the read lock is held.
bool read_branches(KTree *tree, std::vector<Pending> &pending,
                   std::vector<std::string> &to_clear) {
  STACK_OF(OPENSSL_STRING) *names = KTREE_getFileList(tree);
  if (!names)
    return LOG_lineStack(LOG_ALERT, "Cannot get producers list"), false;
  bool ok = true;
  for (int i = 0; ok && i < sk_OPENSSL_STRING_num(names); ++i) {
    const char *name = sk_OPENSSL_STRING_value(names, i);
    // The position in the tree moves only when this succeeds, so the failure path skips
    // KTREE_back, while every other path must reach it before the next name.
    if (!KTREE_forward(tree, name)) {
      log_ignored("Cannot load producer configuration", name);
      continue;
    }
    ProbePtr probe(newProducerProbe());
    if (!probe || !(probe->name = OPENSSL_strdup(name))) {
      LOG_lineStack(LOG_WARNING, "Cannot load producer configuration");
      // Running out of memory abandons the whole load, unlike a bad branch, which costs just that
      // producer.
      ok = false;
    } else {
      Pending p{probe.get(), 0, 0, {}};
      bool no_adapter = false;
      if (read_probe(tree, probe.get(), &no_adapter, &p.address, &p.port,
                     &p.uri)) {
        // Ownership is released only after the push, so the probe is still freed if growing the
        // vector throws.
        pending.push_back(std::move(p));
        probe.release();
      } else {
        // The name is copied into a std::string because the list it points into is freed before
        // the states are written.
        to_clear.push_back(name);
      }
    }
    KTREE_back(tree);
  }
  KTREE_freeStringList(names);
  if (!ok)
    for (Pending &p : pending) freeProducerProbe(p.probe);
  // Clearing the freed records keeps loadProbeTargets, which also frees pending on failure, from
  // freeing them twice.
  if (!ok) pending.clear();
  return ok;
}

std::string adapter_url(const APO *apo, in_addr_t address, long port,
                        const std::string &uri) {
  // The scheme is the protocol the adapter settings chose, never the
  // configured text itself ("HTTPS", "https noauth").
  const char *scheme =
      APO_getProtocolType(apo) == APO_PROTOCOL_HTTP ? "http" : "https";
  char ip[INET_ADDRSTRLEN] = "";
  struct in_addr in = {address};
  inet_ntop(AF_INET, &in, ip, sizeof ip);
  return std::string(scheme) + "://" + ip + ":" + std::to_string(port) + uri;
}

// Adapter settings and URL of every record read; failures leave the list.
void finish_probes(ProbeList *list, std::vector<Pending> &pending) {
  const char *root = KTREE_rootDir();
  for (Pending &p : pending) {
    ProbePtr probe(p.probe);
    probe->adapter = root ? APO_new(root, probe->name, nullptr) : nullptr;
    if (!probe->adapter) {
      log_ignored("Cannot read adapter server configuration", probe->name);
      writeAdapterState(probe->name, SVCPROBE_STATE_UNTESTED);
      continue;
    }
    std::string url = adapter_url(probe->adapter, p.address, p.port, p.uri);
    probe->url = OPENSSL_strdup(url.c_str());
    if (!probe->url) {
      log_ignored("Cannot create adapter URL", probe->name);
      writeAdapterState(probe->name, SVCPROBE_STATE_UNTESTED);
      continue;
    }
    list->probes.push_back(probe.release());
  }
}

// ---- probing -----------------------------------------------------------

void set_state(ProducerProbe *probe, int state) {
  probe->state = state;
  probe->state_unwritten = !writeAdapterState(probe->name, state);
}

// Null covers every failure alike: no query object, a failed send or no response. A returned
// message belongs to the caller.
SoapMessage *send_query(ProducerProbe *probe, const SoapMessage *query,
                        int mail, int wake_fd) {
  kavo::ApoqPtr q(APOQ_new(probe->adapter, probe->url, SVCPROBE_QUERY_TIMEOUT,
                           probe->name));
  if (!q) return nullptr;
  APOQ_setWakeup(q.get(), wake_fd);
  if (!APOQ_sendSimpleRequest(q.get(), query, nullptr)) return nullptr;
  return APOQ_readSimpleResponse(q.get(), mail);
}

void record_no_answer(ProducerProbe *probe, int mail) {
  // Writing only on the change to failed spares the tree a write at each test while the adapter
  // stays down.
  if (probe->state != SVCPROBE_STATE_FAILED)
    set_state(probe, SVCPROBE_STATE_FAILED);
  char text[512];
  // snprintf returns the length it needed, so a result of 512 or more means the text was cut, and
  // the version without a name replaces it.
  if (snprintf(text, sizeof text,
               "Could not get response from adapter server '%s'",
               probe->name) >= static_cast<int>(sizeof text))
    snprintf(text, sizeof text, "Could not get response from adapter server");
  LOG_logAndAlertStack(LOG_ALERT, "Server.NoResponse", mail, 0, nullptr,
                       nullptr, nullptr, text, 1);
}

void record_bad_answer(ProducerProbe *probe, const SoapMessage *answer,
                       int mail) {
  if (probe->state != SVCPROBE_STATE_FAILED)
    set_state(probe, SVCPROBE_STATE_FAILED);
  const char *me = mail ? probe->name : nullptr;
  char text[512];
  // A fault is logged with its own content. Anything else that reaches here is a message of the
  // wrong kind or for another query.
  if (SOAPM_isFault(answer)) {
    snprintf(text, sizeof text, "Received fault message from %s adapter server",
             probe->name);
    LOG_logFaultMessage(LOG_ALERT, mail, 0, me, nullptr, answer, text);
  } else {
    LOG_logAndAlert(LOG_ALERT, "Server.NoResponse", mail, 0, me, nullptr,
                    nullptr,
                    "Received invald %s response from %s adapter server",
                    SVCPROBE_TEST_QUERY, probe->name);
  }
}

// Polls with a zero timeout and reads nothing, so the descriptor stays readable for later checks.
// A negative descriptor counts as not woken.
bool woken(int wake_fd) {
  return wake_fd >= 0 &&
         UTIL_pollOne(wake_fd, POLLIN, -1, 0, nullptr) == UTIL_POLL_READY;
}

void probe_one(ProducerProbe *probe, const SoapMessage *query, int64_t now,
               int wake_fd) {
  // Set before the query and from the round's time, so a slow answer does not shift the schedule:
  // a test at 100 with period 60 is next due at 160.
  probe->next_test = now + probe->test_period;
  ERR_clear_error();
  // Decided before the state changes, so the first failure after any other state mails at once.
  // With the last mail at 1000, a continuing failure mails again from 1900 on.
  int mail = probe->state != SVCPROBE_STATE_FAILED ||
             now >= probe->last_alert + SVCPROBE_MAIL_INTERVAL;
  int before = probe->state;
  bool unwritten = probe->state_unwritten;
  kavo::SoapPtr answer(send_query(probe, query, mail, wake_fd));
  // A query cut short by the stop request says nothing about the adapter.
  if (!answer && woken(wake_fd)) return;
  if (!answer || !SOAPM_isResponse(answer.get()) || !answer->query_name ||
      strcmp(answer->query_name, SVCPROBE_TEST_QUERY) != 0) {
    // Each failure moves on to the next namespace, 0, 1, 2 and back to 0. A good answer leaves the
    // index alone, so the namespace that worked is used again.
    probe->ns_index = (probe->ns_index + 1) % SVCPROBE_NAMESPACES;
    if (answer)
      record_bad_answer(probe, answer.get(), mail);
    else
      record_no_answer(probe, mail);
    if (mail) probe->last_alert = now;
  } else if (probe->state != SVCPROBE_STATE_OK) {
    LOG_logAndAlert(LOG_INFO, nullptr, 1, 0, probe->name, nullptr, nullptr,
                    "Message %s with status OK received from %s adapter server",
                    SVCPROBE_TEST_QUERY, probe->name);
    set_state(probe, SVCPROBE_STATE_OK);
  }
  // Repeats an earlier failed write only if this test left the state unchanged, since a change has
  // already made its own write attempt.
  if (unwritten && probe->state == before) set_state(probe, probe->state);
  ERR_clear_error();
}

// ---- the daemon ----------------------------------------------------------

// Waits a second, or less when a signal arrives.
void pause_a_second(kavo::DaemonEvents &events) {
  UTIL_pollOne(events.reload_fd(), POLLIN, events.stop_fd(), 1000, nullptr);
}

// A reload builds new records, so next_test, last_alert and ns_index restart at zero and producers
// with a positive period are due at once; only the state carries over, through the tree. If
// loading returns null, rounds are skipped until a later reload yields a list.
void run_loop(kavo::DaemonEvents &events,
              SoapMessage *const queries[SVCPROBE_NAMESPACES]) {
  kavo::Ptr<ProbeList, freeProbeTargets> list(loadProbeTargets());
  while (!events.stopping()) {
    if (events.take_reload()) {
      LOG_line(LOG_INFO, "Reloading configuration");
      list.reset(loadProbeTargets());
    }
    if (list && !list->probes.empty())
      SVCPROBE_probeRound(list.get(), queries, UTIL_monotonicTime(nullptr),
                          events.stop_fd());
    ERR_clear_error();
    if (!events.stopping()) pause_a_second(events);
  }
}

// text null: the failure is logged already.
int start_failed(const char *text, int sleep_seconds,
                 SoapMessage *queries[SVCPROBE_NAMESPACES]) {
  if (text) LOG_lineStack(LOG_ALERT, text);
  SVCPROBE_freeQueries(queries);
  kavo::daemon_abnormal_pause(sleep_seconds);
  UTIL_cleanupLibrary();
  return 1;
}

}  // namespace

extern "C" {

// The zero fill matters: the pointers are null for an early free, the first namespace is chosen
// and next_test is already due.
ProducerProbe *newProducerProbe(void) {
  return static_cast<ProducerProbe *>(OPENSSL_zalloc(sizeof(ProducerProbe)));
}

void freeProducerProbe(ProducerProbe *probe) {
  if (!probe) return;
  OPENSSL_free(probe->name);
  OPENSSL_free(probe->url);
  APO_free(probe->adapter);
  OPENSSL_free(probe);
}

void freeProbeTargets(ProbeList *list) { delete list; }

int probeTargetCount(const ProbeList *list) {
  return list ? static_cast<int>(list->probes.size()) : 0;
}

// Returns a borrowed pointer, valid until the list is freed, or null for a null list or an index
// out of range.
ProducerProbe *peekProbeTarget(ProbeList *list, int index) {
  if (!list || index < 0 || index >= probeTargetCount(list)) return nullptr;
  return list->probes[static_cast<size_t>(index)];
}

// Null is also the result when the producers branch cannot be entered, whereas a branch without
// usable producers gives an empty list. The caller owns the list.
ProbeList *loadProbeTargets(void) {
  ERR_clear_error();
  std::unique_ptr<ProbeList> list(new (std::nothrow) ProbeList_st);
  if (!list)
    return LOG_lineStack(LOG_ALERT, "Cannot load configuration"), nullptr;
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree)
    return LOG_lineStack(LOG_ALERT, "Cannot open configuration"), nullptr;
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  if (!lock)
    return LOG_lineStack(LOG_ALERT, "Cannot lock configuration"), nullptr;
  std::vector<Pending> pending;
  std::vector<std::string> to_clear;
  bool ok = false;
  if (!KTREE_forward(tree.get(), kProducersBranch))
    LOG_lineStack(
        LOG_WARNING,
        "Cannot read producers (it's perfectly normal if secure proxy "
        "doesn't have any producer)");
  else
    ok = read_branches(tree.get(), pending, to_clear);
  // Unlocked explicitly rather than at scope end, because the state resets below take the write
  // lock through a tree handle of their own.
  if (!lock.unlock()) {
    LOG_lineStack(LOG_ALERT, "Cannot unlock configuration");
    ok = false;
  }
  if (!ok) {
    // Records remain here only when reading succeeded but the unlock failed.
    for (Pending &p : pending) freeProducerProbe(p.probe);
    return nullptr;
  }
  for (const std::string &name : to_clear)
    writeAdapterState(name.c_str(), SVCPROBE_STATE_UNTESTED);
  finish_probes(list.get(), pending);
  int count = probeTargetCount(list.get());
  LOG_line(LOG_DEBUG, count > 1 ? "Loaded %d producers" : "Loaded %d producer",
           count);
  return list.release();
}

// Opens its own tree handle on each call and waits for no state from the caller, except that the
// caller must not hold the read lock.
int writeAdapterState(const char *producer, int state) {
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) return LOG_lineStack(LOG_WARNING, "Cannot open configuration"), 0;
  if (!KTREE_forward(tree.get(), kProducersBranch) ||
      !KTREE_forward(tree.get(), producer))
    return LOG_lineStack(LOG_WARNING, "Cannot write adapter state"), 0;
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kWrite);
  if (!lock) return LOG_lineStack(LOG_WARNING, "Cannot lock configuration"), 0;
  bool ok = KTREE_writeInt(tree.get(), SVCPROBE_STATE_FIELD, state);
  if (!ok) LOG_lineStack(LOG_WARNING, "Cannot write adapter state");
  // A failed unlock is reported as failure even if the value was written, so set_state will have
  // it written again.
  if (!lock.unlock())
    return LOG_lineStack(LOG_WARNING, "Cannot unlock configuration"), 0;
  return ok ? 1 : 0;
}

// Array order is what ns_index refers to. It stops at the first failure and leaves later entries
// untouched, so the caller must preset them to null before freeing.
int SVCPROBE_createQueries(SoapMessage *queries[SVCPROBE_NAMESPACES]) {
  const char *const namespaces[SVCPROBE_NAMESPACES] = {
      SOAP_NS_TVN_1, SOAP_NS_TVN_2, SOAP_NS_TVN_3};
  for (int i = 0; i < SVCPROBE_NAMESPACES; ++i) {
    queries[i] = SOAPM_createTestSystemRequest(0, namespaces[i]);
    if (!queries[i]) return 0;
  }
  return 1;
}

void SVCPROBE_freeQueries(SoapMessage *queries[SVCPROBE_NAMESPACES]) {
  for (int i = 0; i < SVCPROBE_NAMESPACES; ++i) {
    SOAPM_free(queries[i]);
    queries[i] = nullptr;
  }
}

// All producers in a round share one value of now. A failed state write is retried here in rounds
// where no test is due, without waiting for the next test.
void SVCPROBE_probeRound(ProbeList *list,
                         SoapMessage *const queries[SVCPROBE_NAMESPACES],
                         int64_t now, int wake_fd) {
  if (!list) return;
  for (ProducerProbe *probe : list->probes) {
    if (woken(wake_fd)) return;
    if (probe->test_period > 0 && probe->next_test <= now)
      probe_one(probe, queries[probe->ns_index], now, wake_fd);
    else if (probe->state_unwritten)
      set_state(probe, probe->state);
  }
}

int svcprobe_main(int argc, char **argv) {
  kavo::DaemonOptions options =
      kavo::daemon_read_options(argc, argv, "svcprobe");
  kavo::daemon_open_log("svcprobe", options);
  UTIL_initLibrary();
  ERR_load_PROXYLIB_strings();
  ERR_load_MIME_strings();
  // Files created from here on give no access to other users: a requested mode of 0666 becomes
  // 0660.
  umask(007);
  LOG_line(LOG_INFO, "Starting up");
  SoapMessage *queries[SVCPROBE_NAMESPACES] = {nullptr, nullptr, nullptr};
  kavo::DaemonEvents events;
  if (!events.open(true))
    return start_failed("Cannot set up signal handlers", options.exit_sleep,
                        queries);
  if (!kavo::daemon_create_pid_file(SVCPROBE_PID_FILE, [](const char *text) {
        LOG_lineStack(LOG_ALERT, text);
      }))
    return start_failed(nullptr, options.exit_sleep, queries);
  if (!SVCPROBE_createQueries(queries))
    return start_failed("Test query creation failed", options.exit_sleep,
                        queries);
  // The probe list lives inside this call, so its adapters are freed before the library cleanup
  // below.
  run_loop(events, queries);
  LOG_line(LOG_INFO, "Shutting down");
  SVCPROBE_freeQueries(queries);
  UTIL_pidFileRemove();
  UTIL_cleanupLibrary();
  return 0;
}

}  // extern "C"
