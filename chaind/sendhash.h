// The hash report: chaind sends the chain value of a record line to the
// central log daemons (hubrecorder) in a thread of its own, so the daemon
// never waits for the network, and marks the line "!" once one of them
// took the value.
//
// Protocol with hubrecorder (one TCP connection per host and report): send
// the Base64 chain value and "\n"; the one answer line "Ok\n" means taken,
// anything else is a refusal.
#ifndef KAVO_CHAIND_SENDHASH_H
#define KAVO_CHAIND_SENDHASH_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>

// Seconds the report waits for one connect and for one answer.
#define SENDHASH_TIMEOUT_SECONDS 30

// Starts a report of hash (len bytes) to every address of hosts (separated
// by any of ", \r\n\t") on port, marking the line at offset of log_fd's file
// under log_mutex once a host accepts.  A report still running is stopped
// first.  0 started, -1 failed (logged).
int sendHash(const char *hosts, int port, const char *hash, size_t len,
             int log_fd, int64_t offset, std::mutex *log_mutex);

// Stops a running report and returns once it has let go of everything it
// held; returns at once when none runs.
void sendHashCancel(void);

#endif
