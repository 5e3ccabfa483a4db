// svcprobe: the adapter prober daemon.  Every producer configured on this
// security server gets a "system.testSystem" query at its own test period;
// the outcome goes to the producer's "adapter_state" field (0 not tested,
// 1 valid answer, 2 failed), read by servgate's getState and the state
// printer.  Failures are alerts; root is mailed at the first failure and
// then at most once per SVCPROBE_MAIL_INTERVAL while the adapter stays
// down.  The query cycles through the newer dialect's three namespaces
// until one is answered.
//
//   svcprobe [-s seconds] [-e]
//     -s  sleep before exiting after a failed start (default 30)
//     -e  interactive test mode: log to standard error too, no sleep
//
// SIGHUP reloads the configuration, SIGINT and SIGTERM stop the daemon
// (a query under way ends at once); the pid file is
// $KAVOTOP/var/run/svcprobe.pid.
//
// Configuration tree, per producer in proxy/producers/producers/<name>/:
//   peerip               adapter address (0.0.0.0: no adapter, not tested)
//   peerport             adapter port
//   adapter_uri          path part of the adapter URL
//   adapter_test_period  seconds, default 60; 0 or less: never tested
//   peertype             "http" (default), "https", "https noauth" (any
//                        case); the HTTPS settings as the adapter client
//                        reads them
//   adapter_state        written here
#ifndef KAVO_SVCPROBE_SVCPROBE_H
#define KAVO_SVCPROBE_SVCPROBE_H

#include <stdint.h>

#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/adapter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SVCPROBE_STATE_UNTESTED 0
#define SVCPROBE_STATE_OK 1
#define SVCPROBE_STATE_FAILED 2
#define SVCPROBE_STATE_FIELD "adapter_state"
#define SVCPROBE_DEFAULT_PERIOD 60
#define SVCPROBE_MAIL_INTERVAL 900
#define SVCPROBE_QUERY_TIMEOUT 10
#define SVCPROBE_NAMESPACES 3
#define SVCPROBE_TEST_QUERY "system.testSystem"
#define SVCPROBE_PID_FILE "/var/run/svcprobe.pid"

typedef struct ProducerProbe_st {
  char *name;
  long test_period;
  int state;
  char *url;
  APO *adapter;
  int64_t next_test;   // monotonic seconds
  int64_t last_alert;  // monotonic seconds of the last failure mailed
  int ns_index;
  // The last write of the state failed: it is written again at the next
  // test, so the tree does not keep a stale state.
  int state_unwritten;
} ProducerProbe;

typedef struct ProbeList_st ProbeList;

ProducerProbe *newProducerProbe(void);
void freeProducerProbe(ProducerProbe *probe);

// The producers to probe, or null when the configuration cannot be read.
ProbeList *loadProbeTargets(void);
void freeProbeTargets(ProbeList *list);
int probeTargetCount(const ProbeList *list);
ProducerProbe *peekProbeTarget(ProbeList *list, int index);

// Writes the producer's adapter_state under the tree's write lock; 1 or 0
// (logged).
int writeAdapterState(const char *producer, int state);

// The three test queries, one per namespace, in namespace order.
int SVCPROBE_createQueries(SoapMessage *queries[SVCPROBE_NAMESPACES]);
void SVCPROBE_freeQueries(SoapMessage *queries[SVCPROBE_NAMESPACES]);

// Tests every record whose time has come at monotonic second now;
// wake_fd (-1: none) ends a query under way when it turns readable.
void SVCPROBE_probeRound(ProbeList *list,
                         SoapMessage *const queries[SVCPROBE_NAMESPACES],
                         int64_t now, int wake_fd);

int svcprobe_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
