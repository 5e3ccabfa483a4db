// servgate's connection intake: the listening socket, the four service
// threads that run beside the main thread (connection acceptor, thread
// manager, idle manager, statistics reporter), the thread database of the
// request threads and the CPU idle record that admission waits on.
//
// Every wait here ends at once when the daemon's wake-up descriptor fires
// (SG_shutdownBegin): no thread is ever signalled on its own.
#ifndef KAVO_SERVGATE_INTAKE_H
#define KAVO_SERVGATE_INTAKE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ADOS_st ADOS;
typedef struct POCO_st POCO;

// The port consumer-side proxies connect to.
#define SG_PORT 5555
// Request threads allowed at once.
#define SG_THREAD_LIMIT 320
// Seconds an unauthenticated peer may take, from the start of its request
// thread, to send the producer name, complete the TLS handshake and send
// the code of its first message; the consumer time-out runs only after.
#define SG_PREAMBLE_TIMEOUT 10
// A consumer address, and a producer, may hold more than this many request
// threads only while at least as many others stay free: one client or one
// hung adapter never takes the threads that the others need.
#define SG_THREAD_SHARE 80

// ---- daemon-wide state --------------------------------------------------

// The objects the main thread creates before any service thread starts and
// frees after all have ended.  Request threads reach them through here.
typedef struct TDB_st TDB;
typedef struct IDLE_st IDLE;

typedef struct {
  ADOS *ados;
  TDB *tdb;
  POCO *poco;
  IDLE *idle;
  int listen_fd;  // the bound, listening socket, or -1
  int wake_fd;    // the daemon's wake-up descriptor, or -1
} SG_DAEMON;

// The one instance, zeroed with both descriptors -1 at start.
SG_DAEMON *SG_daemon(void);

// The wake-up descriptor every blocking wait of the daemon polls (-1 when
// none is set, as in unit tests).
int SG_wakeupFd(void);

// Sets the shutdown flag and fires the wake-up descriptor: every deadline
// filter, adapter query and service-thread wait ends at once, now or when
// it starts.  Safe to call more than once.
void SG_shutdownBegin(void);

// A copy of text fit for a log line: control characters (and DEL) become
// '?', and null becomes "(null)".  Peer-supplied names pass through this
// before they reach syslog or alert mail.  A new text (OPENSSL_free).
char *SG_printable(const char *text);

// ---- listening socket ---------------------------------------------------

// A prepared IPv4 TCP socket bound to all addresses on port and listening
// with a backlog of 200; -1 with the failure logged ("CA: ...").  A failed
// bind is final: the daemon never listens anywhere else.
int SG_openListener(int port);

// ---- thread database ----------------------------------------------------

typedef uint64_t TDB_ThreadId;
typedef int (*SG_CANCEL_CB)(void);

TDB *TDB_new(int limit, SG_CANCEL_CB cancel);
void TDB_free(TDB *tdb);
// Registers an id; 1, or 0 when memory runs out.
int TDB_addThread(TDB *tdb, TDB_ThreadId id);
// Removes the id and wakes waiters; 1 when it was registered, else 0.
int TDB_removeThread(TDB *tdb, TDB_ThreadId id);
// 1 when a new request thread may start, -1 when cancelled, 0 on failure.
// Waits on the idle record first, then for a free slot; a thread that ends
// wakes the wait (no polling loop).
int TDB_waitForFreeThread(TDB *tdb, IDLE *idle);
// A new array of the registered ids (OPENSSL_free) and their number; null
// with TDB_GET_THREAD_ID_LIST "no threads available" when none is
// registered, or when memory runs out.
TDB_ThreadId *TDB_getThreadIDList(TDB *tdb, int *count);
// Number of registered threads.
int TDB_count(TDB *tdb);
// Waits until no thread is registered: 1 when empty, 0 when still not empty
// after timeout_seconds (negative: no limit).
int TDB_waitUntilEmpty(TDB *tdb, int timeout_seconds);
// Wakes every waiter so that it rechecks the cancel callback.
void TDB_interruptWaitingOperation(TDB *tdb);
// Waits until a thread ends, an interruption or ms milliseconds pass.
void TDB_waitForChange(TDB *tdb, int ms);

// Counters read by the hang detector; written with the registrations.
int64_t SG_requestsInFlight(void);

// ---- shares of the request threads --------------------------------------

// 1 when a holder of held threads may take one more while busy of limit
// threads run: below its share, or while share threads stay free besides.
int SG_shareAdmits(int held, int busy, int limit, int share);
// Takes one thread of key's share (a consumer address as "a:" and its
// dotted form, a producer as "p:" and its name) under SG_shareAdmits with
// the registered threads, SG_THREAD_LIMIT and SG_THREAD_SHARE: 1, or 0
// when the key holds its share already (or memory runs out).
int SG_shareTake(const char *key);
// Gives back a thread that SG_shareTake granted.
void SG_shareRelease(const char *key);

// ---- idle record --------------------------------------------------------

IDLE *IDLE_new(SG_CANCEL_CB cancel);
void IDLE_free(IDLE *idle);
// Takes one sample of "/proc/stat" (or of the text given to
// IDLE_updateFromText); 1, or 0 with the error queued.
int IDLE_update(IDLE *idle);
int IDLE_updateFromText(IDLE *idle, const char *stat_text);
// The idle share of the latest sample in per mille.
int IDLE_share(IDLE *idle);
// 1 once the latest sample shows idle time, -1 when cancelled, 0 on failure.
int IDLE_waitUntilIdle(IDLE *idle);
// Wakes every waiter; 1.
int IDLE_interruptWaitingOperation(IDLE *idle);

// ---- service threads ----------------------------------------------------

// Thread bodies; each takes its objects from SG_daemon().
void *connectionAcceptor(void *unused);
void *threadManager(void *unused);
void *idleManager(void *unused);
void *statisticsReporter(void *unused);

// Runs one request thread's work: the request processor on the socket,
// then the removal of its registration.
typedef struct {
  int socket;
  uint64_t arrival_ms;
  TDB_ThreadId id;
  char share_key[24];  // the address share this thread holds
} ConnectionRecord;
void *requestProcessorWrapper(void *record);

// Wall-clock milliseconds since the epoch.
uint64_t SG_nowMillis(void);

#ifdef __cplusplus
}
#endif

#endif
