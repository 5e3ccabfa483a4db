// What a request thread may reach of the daemon: the producer
// configuration, the AntiDOS manager (refreshed after an ACL
// synchronisation), the thread database (whose shares a query takes), the
// budget of unverified messages and the wake-up descriptor every wait of
// the thread polls.  The daemon
// (servgate/daemon.h) owns all of them and hands each request thread this
// narrow view; nothing else of the daemon is visible to one.
//
// Also the small helpers every request thread uses: log-safe texts and the
// wall clock of the monitoring reports.
#ifndef KAVO_SERVGATE_REQUEST_ENV_H
#define KAVO_SERVGATE_REQUEST_ENV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ADOS_st ADOS;
typedef struct POCO_st POCO;
typedef struct TDB_st TDB;
// The budget of unverified messages (servgate/budget.h).
typedef struct SG_BUDGET SG_BUDGET;

typedef struct {
  POCO *poco;
  ADOS *ados;
  TDB *tdb;
  int wake_fd;  // -1 when none is set, as in unit tests
  SG_BUDGET *unverified;
} SG_REQUEST_ENV;

// A copy of text fit for a log line: control characters (and DEL) become
// '?', and null becomes "(null)".  Peer-supplied names pass through this
// before they reach syslog or alert mail.  A new text (OPENSSL_free).
char *SG_printable(const char *text);

// Wall-clock milliseconds since the epoch.
uint64_t SG_nowMillis(void);

#ifdef __cplusplus
}
#endif

#endif
