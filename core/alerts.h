// The two ways a log line raises an alert besides syslog: the choice of
// mail recipients (root, the central contacts and the contacts of the
// organisations involved, as the directory lists them) and the monitoring
// alert (a message of type 3 to the local sender of monitoring data).
// Directory look-ups made here never leave entries on the caller's queue.
#ifndef KAVO_CORE_ALERTS_H
#define KAVO_CORE_ALERTS_H

#include <openssl/safestack.h>

#ifdef __cplusplus
extern "C" {
#endif

// The mail recipients for a log line: "root" when mail_root is set, then
// the central contacts when mail_central is set, then the contacts of me
// and of the other party when given (an empty name is not looked up).
// The list owns its strings (free with OPENSSL_free, e.g. through
// sk_OPENSSL_STRING_pop_free); null when all four are absent or the list
// cannot be made.  May be empty.
STACK_OF(OPENSSL_STRING) * prepareRecipients(int mail_root, int mail_central,
                                             const char *me,
                                             const char *other_party);

// Appends every item of from to to and empties from, so that freeing from
// frees no item.  1; 0 when memory runs out, leaving both lists as they
// were.
int moveListItems(STACK_OF(OPENSSL_STRING) * from,
                  STACK_OF(OPENSSL_STRING) * to);

// Removes the newest entry of the thread's error queue with its data; does
// nothing on an empty queue.
void ERR_clear_last_error(void);

// The monitoring alert for a log line with a fault code: a message of type
// 3 (MSG_Alert) with the fault code (PARAM_errorCode) and, when given, the
// text (PARAM_errorString), sent from a fresh socket to pushrelay's socket.
// Nothing happens without a fault code; failures are ignored and leave the
// caller's queue as it was.
void sendToMonitors(const char *fault_code, const char *text);

#ifdef __cplusplus
}

#include <vector>

#include "core/errlib.h"

namespace kavo::alerts {

// Sets the thread's error queue aside while alert work runs and puts back
// exactly what the caller had when it ends, whatever that work queued or
// cleared in between.
class QueueGuard {
 public:
  QueueGuard();
  ~QueueGuard();
  QueueGuard(const QueueGuard &) = delete;
  QueueGuard &operator=(const QueueGuard &) = delete;

 private:
  std::vector<kavo::err::Entry> saved_;
};

}  // namespace kavo::alerts
#endif

#endif
