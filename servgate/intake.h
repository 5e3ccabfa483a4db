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
// A producer, and a consumer organisation, may hold more than this many
// request threads only while at least as many others stay free: one hung
// adapter never takes the threads that the other producers need, and one
// organisation never takes those the others need, while the only
// organisation of a small exchange may still use every idle thread.
#define SG_THREAD_SHARE 80

// Shares of the peers.  Until its TLS handshake verifies the peer, a
// connection holds a place of the unnamed pool (SG_UNNAMED_LIMIT places)
// and, from an address the antidos list does not name, one of the
// strangers' pool (SG_STRANGER_LIMIT): strangers from any number of
// addresses leave the consumers the ACLs name room to start their
// handshakes, and certified organisations the rest of the threads.  One
// address may fill a pool while nobody else needs the room; when a pool is
// full, a newcomer from an address that holds none of its places, or two
// fewer than the address holding the most, takes the place of that
// address's oldest unnamed connection, which is cut.  Any other newcomer
// waits behind the other clients' connections.  So a slow handshake is cut
// only when someone else needs its place.
// Once named, the connection counts against the organisation its
// certificate names instead: its share is SG_THREAD_SHARE, as a
// producer's, and more than SG_ORG_STREAMS of its threads read streamed
// (code 6) requests only while SG_THREAD_SHARE others stay free (streams
// last long: under contention they keep to a part of the share; on an
// idle daemon one organisation's streams are not held to it).  A peer at
// its share is refused with "Server.Producer.Busy".
#define SG_UNNAMED_LIMIT (SG_THREAD_LIMIT / 2)
#define SG_STRANGER_LIMIT (SG_THREAD_LIMIT / 4)
#define SG_ORG_STREAMS 16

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
// The rule of producers and of consumer organisations.
int SG_shareAdmits(int held, int busy, int limit, int share);
// Takes one thread of a producer's share ("p:" and its name) or of a
// consumer organisation's ("o:" and its certified name) under
// SG_shareAdmits with the threads registered in tdb, SG_THREAD_LIMIT and
// SG_THREAD_SHARE: 1, or 0 when the producer holds its share already (or
// memory runs out).
int TDB_shareTake(TDB *tdb, const char *key);
// Takes one place of key's share when it holds fewer than share, or while
// SG_THREAD_SHARE threads stay free besides (an organisation's streams as
// "s:" and its certified name under SG_ORG_STREAMS): 1, or 0 (or memory
// runs out).  A part of a share that bites only under contention.
int TDB_shareTakeWithin(TDB *tdb, const char *key, int share);
// Gives back a place that TDB_shareTake or TDB_shareTakeWithin granted.
void TDB_shareRelease(TDB *tdb, const char *key);

// A connection's places before its peer is named: in the unnamed pool
// and, for a stranger, in the strangers' pool, counted per address.
typedef struct {
  char address[24];  // "a:" and the dotted address; empty: none
  int stranger;      // the antidos list does not name the address
  int held;          // the places are taken
  uint64_t place;    // which, while held
} SG_UNNAMED;

// Takes the places, under SG_UNNAMED_LIMIT and SG_STRANGER_LIMIT: when a
// pool is full, the oldest unnamed connection of the address that holds
// the most of its places, when the ticket's address holds none of them or
// two fewer, is cut (its socket shut down, so that its thread ends at once)
// and its places go to the ticket.  socket: the connection, which a later
// newcomer may cut in turn (-1: none).  1, or 0 when no place could be had
// (or memory or descriptors ran out).
int TDB_admitUnnamed(TDB *tdb, SG_UNNAMED *ticket, int socket);
// Gives the places back once (the peer is named, or its thread ends); a
// place that a newcomer took is gone already.
void TDB_releaseUnnamed(TDB *tdb, SG_UNNAMED *ticket);
// 1 when a newcomer took the ticket's places (its connection was cut).
int TDB_unnamedWasCut(TDB *tdb, const SG_UNNAMED *ticket);
// Connections holding unnamed places, and of them the strangers'.
int TDB_unnamedCount(TDB *tdb, int *strangers);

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
