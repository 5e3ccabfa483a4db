// The master-password slot: one shared-memory string per installation,
// keyed by ftok(top directory, 3000 / 3001).  Only the system user "ui"
// (and root) may own it, and it must carry no group or other permission
// bits; a slot that does not meet this is refused.  An empty or missing
// slot means that no master password has been entered.
#ifndef KAVO_CORE_GLOBALSTRING_H
#define KAVO_CORE_GLOBALSTRING_H

#include "core/semlock.h"

#ifdef __cplusplus
extern "C" {
#endif

// ftok project numbers of the slot's semaphore set and control segment.
#define GLOBALSTRING_SEM_PROJECT 3000
#define GLOBALSTRING_MEM_PROJECT 3001
// The only user besides root that may own the slot.
#define GLOBALSTRING_OWNER "ui"

// Stores the string (null or "" empties the slot), creating the slot with
// mode 0600 as the calling user when missing.  1, or 0 with the queue
// filled.
int UTIL_globalStringWrite(const char *string, int mode);

// A new copy of the slot's content, NUL-terminated; free it with
// UTIL_globalStringFree.  Null with an empty queue when no password was
// entered, null with queue entries on failure.
char *UTIL_globalStringRead(void);

// Wipes and frees a string from UTIL_globalStringRead.
void UTIL_globalStringFree(char *string);

// The steps shared by the two: open (write = 0 never creates) and lock;
// unlock and detach; add the handle's error text to the newest entry.
// openGlobalString returns 1, 0 on failure, -1 when there is no slot.
int openGlobalString(GMEM *handle, int mode, int write);
int closeGlobalString(GMEM *handle);
void addGmemErrorData(const GMEM *handle);

#ifdef __cplusplus
}
#endif

#endif
