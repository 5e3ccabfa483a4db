/*
 * Manages a heap-allocated table of mutexes, each paired with a counter, which the callback takes
 * and releases by index; before setup and after cleanup the table is null, so the callback does
 * nothing and counts read as 0.
 */
#include "proxylib/transport/th-lock.h"

#include <pthread.h>

#include <atomic>
#include <memory>

namespace {

struct ThreadLocks {
  pthread_mutex_t mutexes[UTIL_THREAD_LOCK_COUNT];
  uint64_t counts[UTIL_THREAD_LOCK_COUNT] = {};
};

// Set up and torn down by the main thread while no other thread runs.
ThreadLocks *locks = nullptr;

bool valid(int n) { return locks && n >= 0 && n < UTIL_THREAD_LOCK_COUNT; }

}  // namespace

extern "C" {

void UTIL_threadLockSetup(void) {
  if (locks) return;
  locks = new ThreadLocks;
  for (pthread_mutex_t &m : locks->mutexes) pthread_mutex_init(&m, nullptr);
}

void UTIL_threadLockCleanup(void) {
  if (!locks) return;
  for (pthread_mutex_t &m : locks->mutexes) pthread_mutex_destroy(&m);
  delete locks;
  locks = nullptr;
}

void UTIL_threadLockCallback(int mode, int lock_number, const char *, int) {
  if (!valid(lock_number)) return;
  if (mode & UTIL_THREAD_LOCK_MODE_LOCK) {
    pthread_mutex_lock(&locks->mutexes[lock_number]);
    // Counted while the mutex is held, so two threads taking the same lock cannot lose an
    // increment.
    ++locks->counts[lock_number];
  } else {
    pthread_mutex_unlock(&locks->mutexes[lock_number]);
  }
}

unsigned long UTIL_threadId(void) {
  return static_cast<unsigned long>(pthread_self());
}

uint64_t UTIL_threadLockCount(int lock_number) {
  return valid(lock_number) ? locks->counts[lock_number] : 0;
}

}  // extern "C"
