// servgate's connection intake: the listening socket, the thread database
// of the request threads (with their shares) and the CPU idle record that
// admission waits on.  The daemon (servgate/daemon.h) owns one of each and
// runs the service threads over them.
#ifndef KAVO_SERVGATE_INTAKE_H
#define KAVO_SERVGATE_INTAKE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The port consumer-side proxies connect to.
#define SG_PORT 5555
// Request threads allowed at once.
#define SG_THREAD_LIMIT 320
// A consumer address, and a producer, may hold more than this many request
// threads only while at least as many others stay free: one client or one
// hung adapter never takes the threads that the others need.
#define SG_THREAD_SHARE 80

typedef struct TDB_st TDB;
typedef struct IDLE_st IDLE;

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

// Registered threads and the monotonic second of the latest registration
// or removal, read without a lock (the hang detector).
int64_t TDB_inFlight(TDB *tdb);
int64_t TDB_lastChange(TDB *tdb);

// ---- shares of the request threads --------------------------------------

// 1 when a holder of held threads may take one more while busy of limit
// threads run: below its share, or while share threads stay free besides.
int SG_shareAdmits(int held, int busy, int limit, int share);
// Takes one thread of key's share (a consumer address as "a:" and its
// dotted form, a producer as "p:" and its name) under SG_shareAdmits with
// the threads registered in tdb, SG_THREAD_LIMIT and SG_THREAD_SHARE: 1,
// or 0 when the key holds its share already (or memory runs out).
int TDB_shareTake(TDB *tdb, const char *key);
// Gives back a thread that TDB_shareTake granted.
void TDB_shareRelease(TDB *tdb, const char *key);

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
// The monotonic second of the latest sample with idle time (0: none yet),
// read without a lock (the hang detector).
int64_t IDLE_lastIdleTime(IDLE *idle);

#ifdef __cplusplus
}
#endif

#endif
