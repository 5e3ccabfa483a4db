// Inter-process locks on System V IPC: a read/write lock on one semaphore
// (LCK), and a resizable shared-memory string with its own lock and attach
// count (gmem).  Every semaphore operation uses SEM_UNDO, so the kernel
// gives back what a process holds when it dies.
#ifndef KAVO_CORE_SEMLOCK_H
#define KAVO_CORE_SEMLOCK_H

#include <stddef.h>
#include <sys/sem.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Value of a free lock semaphore: a reader takes 1, a writer all of it.
#define LCK_FREE_VALUE 10000

// A handle on one lock semaphore; levels nest per handle, not per process.
typedef struct LCK_st LCK;

// A handle on the lock of key, creating and initialising the semaphore
// (mode 0660, group gid) when it does not exist yet.  An existing set is
// joined only when LCK_checkSet trusts it.  Null on failure.
LCK *LCK_new(key_t key, gid_t gid);
// The same with the group asked of group() only when it matters: when the
// set is made, or when an existing set's group may write to it and is
// neither root's nor the installation user's.  Looking a group up goes
// through NSS, which may load modules of its own: a program started once
// per query should not pay that for every lock it takes.
typedef gid_t (*LCK_GroupFn)(void);
LCK *LCK_newWithGroupFn(key_t key, LCK_GroupFn group);

// The installation's user that may own its IPC objects besides root.
#define LCK_INSTALLATION_USER "ui"
// The uid of that user, or -1 when it does not exist.
long LCK_installationUid(void);

// Whether a process may wait on an existing semaphore set.  Its keys are
// derived from paths every user can name, so anyone could make the set
// first and hold every daemon up for good.  Owner and creator must be root
// or the installation's user; nobody else may write to it: with private_set
// no group or other bits at all, else no other-write bit and group write
// only for group, root's group or the installation user's group.
// 1 trusted; 0 refused, with an entry naming the set's owner and how to
// remove it; -1 when its status cannot be read (queued).
int LCK_checkSet(int semid, gid_t group, int private_set);

// A daemon's stop check for every semaphore wait of the process: while one
// is set, a wait that may block looks at it after every signal and at
// least every 200 ms, and ends with EINTR once it returns non-zero.  Null
// removes it; without one, signals never end a wait.
typedef int (*LCK_CancelCheck)(void *arg);
void LCK_setCancelCheck(LCK_CancelCheck check, void *arg);
void LCK_free(LCK *lock);  // does not give back levels

// 1 success, 0 failure with the queue filled.  The try forms do not wait.
int LCK_readLock(LCK *lock);
int LCK_tryReadLock(LCK *lock);
int LCK_writeLock(LCK *lock);
int LCK_tryWriteLock(LCK *lock);
int LCK_unlock(LCK *lock);     // one level; none held stops the program
int LCK_unlockAll(LCK *lock);  // every level the handle holds

int readLockImplementation(LCK *lock, int nonblocking);
int writeLockImplementation(LCK *lock, int nonblocking);

// The semaphore set's id (-1 before it is known) and the handle's levels.
int LCK_semid(const LCK *lock);
int LCK_readLevels(const LCK *lock);
int LCK_writeLevels(const LCK *lock);

// Units of semaphore 0 of a shared string (its lock) and the start value of
// semaphore 1 (its attach count).
#define GMEM_LOCK_UNITS 100
#define GMEM_ATTACH_UNITS 100

// Control segment shared by every user of one string.
typedef struct {
  int data_id;           // current data segment, -1 when none
  unsigned char len[8];  // length of the data, host order, unaligned
} GMEM_CONTROL;

// A handle on a shared string; lives where the caller puts it.
typedef struct {
  int semid;
  int ctlid;
  int dataid;  // data segment this handle has attached, -1 none
  GMEM_CONTROL *ctl;
  void *data;
  int error;  // errno of the last failure, 0 after a success
  int read_levels;
  int write_levels;
  int mode;
} GMEM;

// Results: 0 success, -1 failure with handle->error set.
// Opens the string, creating it (objects get mode & 0777 | 0600) when
// missing.
int gmem_open(GMEM *handle, key_t semkey, key_t ctlkey, int mode);
// Opens an existing string only; a missing one fails with ENOENT.
int gmem_attach(GMEM *handle, key_t semkey, key_t ctlkey);
int gmem_readlock(GMEM *handle);
int gmem_tryreadlock(GMEM *handle);
int gmem_writelock(GMEM *handle);
int gmem_trywritelock(GMEM *handle);
int gmem_unlock(GMEM *handle);
// The stored length; 0 with EINVAL when no lock is held.
size_t gmem_len(GMEM *handle);
// The data segment (attached on demand), or null: none (error 0) or failure.
void *gmem_ptr(GMEM *handle);
int gmem_resize(GMEM *handle, size_t len);
int gmem_resize_and_copy(GMEM *handle, size_t len);
int gmem_detach(GMEM *handle);
int gmem_close(GMEM *handle);  // the last attached user removes the string

// semop repeated while a signal interrupts it, unless the process's cancel
// check (LCK_setCancelCheck) says stop: then -1 with EINTR.
int semopRetry(int semid, struct sembuf *ops, size_t count);

#ifdef __cplusplus
}
#endif

#endif
