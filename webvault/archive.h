// The log-archiving library (ARCH): takes the rotated query-log files of
// this host (never the current file) out of the log directory into a
// private temporary directory, optionally gzip-compressed within a size
// limit, runs the upload script on them, and afterwards deletes them or
// moves them back, numbered above the files rotated meanwhile so that the
// numbering keeps its age order.
//
// Every change of the log directory is made under the rotation lock that
// chaind takes for its rotations; a whole run holds the archiving lock, so
// only one run works at a time.  Files move with link and unlink: a file
// is never overwritten and never lost between two names.
#ifndef KAVO_WEBVAULT_ARCHIVE_H
#define KAVO_WEBVAULT_ARCHIVE_H

#include "proxylib/security/archive_err.h"

#ifdef __cplusplus
extern "C" {
#endif

// Paths under the top directory.
#define ARCH_HOST_TYPE_FILE "/etc/kavohosttype"
#define ARCH_PROXY_LOG "/var/log/chainbook"
#define ARCH_CENTRAL_LOG "/var/log/hubbook"
#define ARCH_TEMP_DIR "/var/log/backup_tmp"
#define ARCH_LOCK_DIR "/var/log"
#define ARCH_CHAIND_PID_FILE "/var/run/chaind.pid"
#define ARCH_HUBRECORDER_PID_FILE "/var/run/hubrecorder.pid"
// Project number of the archiving lock's key (the rotation lock has 43).
#define ARCH_LOCK_PROJECT 44

// One archiving run's first half: with force_rotate, asks the running log
// daemon to rotate first; then moves the rotated files, oldest first, into
// the temporary directory, and with gzip compresses them there (outside
// the rotation lock).  With size_limit > 0 only the oldest files whose
// (compressed) sizes fit in it together are taken; the others stay.
// *total gets the bytes left in the temporary directory.  0 with the
// archiving lock held; -1 (queued) with the lock released and every file
// back in the log directory.
int ARCH_separateLogs(long long *total, int force_rotate, long long size_limit,
                      int gzip);

// Runs argv[0] (a path under the top directory) with argv as its argument
// vector, no shell.  0 when it exits with 0; its exit code when it exits
// otherwise; -1 when it cannot be run or ends by a signal.  The Within
// form kills a script still running after timeout_seconds (< 0: no
// limit).
int ARCH_launchScript(const char *const argv[]);
int ARCH_launchScriptWithin(const char *const argv[], int timeout_seconds);

// Moves the files of the temporary directory back (renumbered, expanded
// when compressed) and releases the archiving lock.  0/-1.
int ARCH_restoreLogs(void);

// Deletes the temporary directory with its files; a missing directory is
// an error unless tolerated.  0/-1.
int ARCH_removeTemp(int tolerate_missing);

// Bytes of the rotated files (and of the current file when asked), or -1.
long long ARCH_getLogsSize(int with_current);

// 1 on a security server, 0 on a central server, -1 when the host type
// file is missing, unreadable or names another type.
int ARCH_isSecureProxy(void);

// The archiving lock, never waited for: 0 held, -1 no key or handle, -2
// held by another run.  ARCH_unlock gives back one level; 0/-1.
int ARCH_lock(void);
int ARCH_unlock(void);

// a + b + c in a new string (OPENSSL_free); all three required.
char *strdupcat(const char *a, const char *b, const char *c);

#ifdef __cplusplus
}
#endif

#endif
