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

#include <memory>
#include <mutex>

#include "chaind/logfile.h"

// Seconds the report waits for one connect and for one answer.
#define SENDHASH_TIMEOUT_SECONDS 30

namespace kavo::chaind {

// The one hash report of the daemon: at most one runs at a time, in a
// thread of its own that holds a duplicate of the log file's descriptor
// and marks the reported line under the log's mutex.  The object must
// outlive its report: destroying it stops the report first.
class HashReport {
 public:
  HashReport();
  ~HashReport();
  HashReport(const HashReport &) = delete;
  HashReport &operator=(const HashReport &) = delete;

  // Starts a report of hash (len bytes) to every address of hosts
  // (separated by any of ", \r\n\t") on port, marking the line at offset
  // of log's current file once a host accepts.  A report still running is
  // stopped first.  0 started, -1 failed (logged).
  int sendHash(const char *hosts, int port, const char *hash, size_t len,
               LogFile &log, int64_t offset);
  // Stops a running report and returns once it has let go of everything
  // it held; returns at once when none runs.
  void sendHashCancel();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kavo::chaind

#endif
