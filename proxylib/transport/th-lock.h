// Thread-locking callbacks for OpenSSL.  OpenSSL 3.0 locks itself, so
// installing them has no effect on the library; the functions and their
// counters stay for the threaded daemons that call them.
#ifndef KAVO_PROXYLIB_TRANSPORT_TH_LOCK_H
#define KAVO_PROXYLIB_TRANSPORT_TH_LOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bit of the callback's mode that asks for the lock (else unlock).
#define UTIL_THREAD_LOCK_MODE_LOCK 1
// Number of locks the callbacks manage.
#define UTIL_THREAD_LOCK_COUNT 64

void UTIL_threadLockSetup(void);
void UTIL_threadLockCleanup(void);
void UTIL_threadLockCallback(int mode, int lock_number, const char *file,
                             int line);
unsigned long UTIL_threadId(void);
// How often lock n was taken since setup (0 when not set up).
uint64_t UTIL_threadLockCount(int lock_number);

#ifdef __cplusplus
}
#endif

#endif
