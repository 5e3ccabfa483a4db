/*
 * Shares locks between processes as units of System V semaphores, and builds a resizable
 * shared-memory string on the same scheme. A set's creator fills in its values and then runs a
 * first semop; openers poll for that stamp before they take units. Each handle keeps its own
 * nesting levels, so the semaphore changes when the first level is taken and when the last is
 * given back. LCK sets pass an owner and mode check before they are joined; gmem sets go straight
 * to the stamp. Semaphore waits run through semopRetry, which consults the process-wide stop
 * check.
 */
#include "core/semlock.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/log.h"
#include "core/util_err.h"

// The two counts are never both above zero: the lock functions refuse one kind while the other is
// held, and LCK_unlock relies on that to know how many units to give back.
struct LCK_st {
  int semid = -1;
  int read_levels = 0;
  int write_levels = 0;
};

namespace {

// A creator that died between creating a set and stamping it would leave
// every later opener waiting for good; give up after this long.
constexpr int kStampWaitMs = 5000;
constexpr int kStampPollMs = 10;

// Linux leaves the definition of this union to the program. semctl reads the member that fits its
// command: val for SETVAL, buf for IPC_STAT and IPC_SET, array for SETALL.
union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// The process's stop check for semaphore waits (LCK_setCancelCheck).
std::atomic<LCK_CancelCheck> cancel_check{nullptr};
std::atomic<void *> cancel_arg{nullptr};
// How long a cancellable wait sleeps in the kernel before it looks again:
// a stop flag set just before the wait began has no signal to end it.
constexpr long kCancelPollNs = 200L * 1000 * 1000;

bool cancelled() {
  LCK_CancelCheck check = cancel_check.load();
  return check && check(cancel_arg.load()) != 0;
}

void sleep_ms(int ms) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into ts, so a signal
  // resumes the rest instead of starting over. A stop ends the sleep early without a result; the
  // caller has to look for it again.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR && !cancelled()) {
  }
}

// Waits until the set's creator has stamped it with its first semop (the
// sign that its values are set).  0, or an errno value.
int wait_until_stamped(int semid) {
  // Counts requested sleeps, not the clock: with 5000 and 10 the set is looked at 501 times before
  // ETIMEDOUT. The stamp is tested before the limit, so one that arrives during the last sleep
  // still counts. A set removed meanwhile makes IPC_STAT fail and ends the wait with that errno.
  for (int waited = 0;; waited += kStampPollMs) {
    semid_ds ds;
    semun arg;
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) < 0) return errno;
    if (ds.sem_otime != 0) return 0;
    if (waited >= kStampWaitMs) return ETIMEDOUT;
    if (cancelled()) return EINTR;
    sleep_ms(kStampPollMs);
  }
}

// Only operations that take units or wait for zero can block; giving units
// back never does and must not be cut short by a stop.
bool may_block(const sembuf *ops, size_t count) {
  // One taking entry is enough: join_string's pair {1, -1} and {0, 100} gives true, while its lone
  // release {0, 100} gives false.
  bool takes = false;
  for (size_t i = 0; i < count; ++i) {
    if (ops[i].sem_flg & IPC_NOWAIT) return false;
    if (ops[i].sem_op <= 0) takes = true;
  }
  return takes;
}

// ---- Who may own a set ----

std::string user_name(uid_t uid) {
  // sysconf answers -1 when it knows no limit, and 4096 is used then. The name found lies inside
  // buf, so it is copied into the returned string before buf goes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
  passwd pw;
  passwd *found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

// The installation's user; false when it does not exist.  Every lock and
// the slot ask for it, several times per query in a program started once
// per query, and each look-up reads the user database through NSS: once
// found it is kept for the process.  A missing user is looked up again, so
// one made later is seen.
bool installation_user(uid_t *uid, gid_t *gid) {
  static std::mutex mutex;
  static bool known = false;
  static uid_t known_uid;
  static gid_t known_gid;
  // Held across the look-up as well, so threads asking at the same moment share one successful
  // answer. The outputs are written on success only; callers must test the result before using
  // them.
  std::lock_guard<std::mutex> hold(mutex);
  if (!known) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
    passwd pw;
    passwd *found = nullptr;
    if (getpwnam_r(LCK_INSTALLATION_USER, &pw, buf.data(), buf.size(),
                   &found) != 0 ||
        !found)
      return false;
    known_uid = found->pw_uid;
    known_gid = found->pw_gid;
    known = true;
  }
  *uid = known_uid;
  *gid = known_gid;
  return true;
}

// A missing user gives 0, which is root's group. foreign_mode accepts that group anyway, so the
// fallback lets nothing more in.
gid_t installation_gid() {
  uid_t uid;
  gid_t gid;
  return installation_user(&uid, &gid) ? gid : 0;
}

// installation is -1 when the user does not exist, and then root alone passes.
bool trusted_user(uid_t uid, long installation) {
  return uid == 0 ||
         (installation >= 0 && static_cast<long>(uid) == installation);
}

// The group a set is made with and may be given: known, or asked for
// when first needed.
struct Group {
  LCK_GroupFn ask = nullptr;
  gid_t known = 0;
  // The answer is not kept: with ask set, each call runs the function again.
  gid_t get() const { return ask ? ask() : known; }
};

// The write bits of a set that the installation never gives.
bool foreign_mode(const ipc_perm &perm, const Group &group, bool private_set) {
  // For a private set 0600 passes and 0640 does not. For a shared one 0640 passes whatever its
  // group, since that group cannot write, while 0660 depends on the group comparison below.
  mode_t mode = perm.mode & 0777;
  if (private_set) return (mode & 077) != 0;
  if (mode & 0002) return true;
  if (!(mode & 0020)) return false;
  // group.get() stands last because it may run the caller's own look-up; a match on either earlier
  // group spares it.
  return perm.gid != 0 && perm.gid != installation_gid() &&
         perm.gid != group.get();
}

// The owner and mode of a set from the kernel's list of all sets, which
// every user may read.
bool listed_perm(int semid, ipc_perm *perm) {
  FILE *list = fopen("/proc/sysvipc/sem", "re");
  if (!list) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, list)) {
    long long key;
    int id;
    unsigned mode, nsems, uid, gid, cuid, cgid;
    // The heading line, and a line that does not give eight numbers, drops out here. The mode
    // column is printed in octal, hence %o.
    if (sscanf(line, "%lld %d %o %u %u %u %u %u", &key, &id, &mode, &nsems,
               &uid, &gid, &cuid, &cgid) == 8 &&
        id == semid) {
      *perm = {};
      perm->__key = static_cast<key_t>(key);
      perm->mode = static_cast<unsigned short>(mode);
      perm->uid = uid;
      perm->gid = gid;
      perm->cuid = cuid;
      perm->cgid = cgid;
      found = true;
    }
  }
  fclose(list);
  return found;
}

void refuse_set(int semid, const ipc_perm &perm) {
  char text[512];
  snprintf(text, sizeof text,
           "semaphore set %d (key 0x%08x) is owned by %s (uid %u, created by "
           "%s), group %u, mode %04o: only root or " LCK_INSTALLATION_USER
           " may own it and nobody else may change it; an administrator can "
           "remove it with \"ipcrm -s %d\"",
           semid, static_cast<unsigned>(perm.__key),
           user_name(perm.uid).c_str(), static_cast<unsigned>(perm.uid),
           user_name(perm.cuid).c_str(), static_cast<unsigned>(perm.gid),
           static_cast<unsigned>(perm.mode & 0777), semid);
  // The error must be queued before its text, because ERR_add_error_data attaches to the newest
  // entry.
  SYSerr(SYS_F_SEMGET, EPERM);
  ERR_add_error_data(1, text);
}

short with_nowait(int nonblocking) {
  return static_cast<short>(SEM_UNDO | (nonblocking ? IPC_NOWAIT : 0));
}

// ---- LCK ----

int create_lock_set(LCK *lock, gid_t gid) {
  semid_ds ds;
  semun arg;
  arg.buf = &ds;
  if (semctl(lock->semid, 0, IPC_STAT, arg) < 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_SEMCTL, errno));
  // IPC_SET writes owner, group and mode together, so the status read above supplies the two that
  // must stay as they are.
  ds.sem_perm.gid = gid;
  if (semctl(lock->semid, 0, IPC_SET, arg) < 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_SEMCTL, errno));
  arg.val = LCK_FREE_VALUE;
  if (semctl(lock->semid, 0, SETVAL, arg) < 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_SEMCTL, errno));
  // Taking and giving back the whole value in one call leaves it free and
  // stamps sem_otime, which tells the openers that the set is ready.
  sembuf ops[2] = {{0, -LCK_FREE_VALUE, SEM_UNDO},
                   {0, LCK_FREE_VALUE, SEM_UNDO}};
  if (semopRetry(lock->semid, ops, 2) < 0)
    return KAVO_FAIL(
        0, SYSerr(SYS_F_SEMOP, errno),
        UTILerr(UTIL_F_LCK_WRITE_LOCK, UTIL_R_CANNOT_INITIALIZE_LOC));
  return 1;
}

// LCK_checkSet with the group known or asked for.
int check_set(int semid, const Group &group, bool private_set) {
  semid_ds ds;
  semun arg;
  arg.buf = &ds;
  if (semctl(semid, 0, IPC_STAT, arg) < 0) {
    // Saved at once: listed_perm makes calls that can change errno, and the error to report is the
    // one from semctl.
    int err = errno;
    // A set we may not even look at is still listed, with its owner, for
    // everyone to see.
    if ((err != EACCES && err != EPERM) || !listed_perm(semid, &ds.sem_perm))
      return KAVO_FAIL(-1, SYSerr(SYS_F_SEMCTL, err));
  }
  long installation = LCK_installationUid();
  const ipc_perm &perm = ds.sem_perm;
  // The creator counts as well as the owner, since System V lets it change or remove the set even
  // after ownership was handed on. Both are tested before the mode, so a set with a wrong owner is
  // refused without asking for the group.
  if (trusted_user(perm.uid, installation) &&
      trusted_user(perm.cuid, installation) &&
      !foreign_mode(perm, group, private_set))
    return 1;
  refuse_set(semid, perm);
  return 0;
}

int open_lock_set(LCK *lock, key_t key, const Group &group) {
  // Flags of 0 request no access, so even a set closed to this user yields its id and reaches
  // check_set, which can then name the owner.
  lock->semid = semget(key, 1, 0);
  if (lock->semid < 0) return KAVO_FAIL(0, SYSerr(SYS_F_SEMGET, errno));
  // Trust is settled before the wait, so a foreign set that is never stamped costs an error and
  // not 5 seconds. Comparing with 1 turns both refusal (0) and an unreadable status (-1) into
  // failure.
  if (check_set(lock->semid, group, false) != 1) return 0;
  int err = wait_until_stamped(lock->semid);
  if (err != 0) return KAVO_FAIL(0, SYSerr(SYS_F_SEMCTL, err));
  return 1;
}

// LCK_new with the group known or asked for.
LCK *new_lock(key_t key, const Group &group) {
  LCK *lock = new (std::nothrow) LCK_st;
  if (!lock)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_LCK_NEW, ERR_R_MALLOC_FAILURE));
  // IPC_EXCL makes exactly one process the creator of the set; the others get EEXIST and join it.
  lock->semid = semget(key, 1, IPC_CREAT | IPC_EXCL | 0660);
  int ok;
  if (lock->semid >= 0) {
    // A group function runs here, after the set exists and before its stamp, so the time it takes
    // counts against the 5000 ms that openers wait.
    ok = create_lock_set(lock, group.get());
    // An unstamped set would hold every later opener up; remove it.
    if (!ok) semctl(lock->semid, 0, IPC_RMID);
  } else if (errno == EEXIST)
    ok = open_lock_set(lock, key, group);
  else {
    SYSerr(SYS_F_SEMGET, errno);
    ok = 0;
  }
  if (!ok) {
    delete lock;
    return nullptr;
  }
  return lock;
}

// ---- gmem ----

size_t control_len(const GMEM_CONTROL *ctl) {
  // len starts at offset 4, right behind a four-byte int, where a direct eight-byte load could be
  // misaligned; memcpy works at any address.
  uint64_t len;
  memcpy(&len, ctl->len, sizeof len);
  return static_cast<size_t>(len);
}

void set_control(GMEM_CONTROL *ctl, int id, size_t len) {
  uint64_t value = len;
  ctl->data_id = id;
  memcpy(ctl->len, &value, sizeof value);
}

int fail(GMEM *h, int err) {
  h->error = err;
  return -1;
}

// Forgets ids and pointers without telling the kernel. Attached segments must be detached first,
// or their mappings stay until the process ends.
void reset(GMEM *h, int mode) {
  h->semid = -1;
  h->ctlid = -1;
  h->dataid = -1;
  h->ctl = nullptr;
  h->data = nullptr;
  h->error = 0;
  h->read_levels = 0;
  h->write_levels = 0;
  h->mode = mode;
}

// The owner can read and write whatever the caller asked for: 0 becomes 0600, 0040 becomes 0640.
int object_mode(const GMEM *h) { return (h->mode & 0777) | 0600; }

// A failure is logged and otherwise ignored: the segment works all the same, but its pages may be
// swapped out.
void lock_in_memory(int shmid) {
  if (shmctl(shmid, SHM_LOCK, nullptr) < 0)
    LOG_line(LOG_WARNING, "shmctl(SHM_LOCK) failed with %d", errno);
}

void detach_segments(GMEM *h) {
  if (h->data) shmdt(h->data);
  if (h->ctl) shmdt(h->ctl);
  h->data = nullptr;
  h->ctl = nullptr;
  h->dataid = -1;
}

int attach_control(GMEM *h) {
  void *p = shmat(h->ctlid, nullptr, 0);
  // shmat reports failure as (void *)-1, not as null. The result here is an errno value, which the
  // callers pass on to fail().
  if (p == reinterpret_cast<void *>(-1)) return errno;
  h->ctl = static_cast<GMEM_CONTROL *>(p);
  return 0;
}

// Prepares the control segment and both semaphore values before the semop that stamps the set,
// because joiners start at that stamp. On failure the segment and the set are removed together, so
// that nobody waits for a stamp that will not come.
int create_string(GMEM *h, key_t ctlkey) {
  int mode = object_mode(h);
  h->ctlid = shmget(ctlkey, sizeof(GMEM_CONTROL), IPC_CREAT | IPC_EXCL | mode);
  // A control segment can outlive its set. Size 0 asks for the existing one without a size check,
  // and set_control below overwrites what it says.
  if (h->ctlid < 0 && errno == EEXIST) h->ctlid = shmget(ctlkey, 0, 0);
  int err = 0;
  if (h->ctlid < 0) {
    err = errno;
  } else {
    lock_in_memory(h->ctlid);
    err = attach_control(h);
  }
  if (err == 0) {
    set_control(h->ctl, -1, 0);
    unsigned short values[2] = {GMEM_LOCK_UNITS, GMEM_ATTACH_UNITS};
    semun arg;
    arg.array = values;
    if (semctl(h->semid, 0, SETALL, arg) < 0) err = errno;
  }
  if (err == 0) {
    // Counts this handle as attached and stamps the set as ready.
    sembuf op = {1, -1, SEM_UNDO};
    if (semopRetry(h->semid, &op, 1) < 0) err = errno;
  }
  if (err == 0) return 0;
  detach_segments(h);
  if (h->ctlid >= 0) shmctl(h->ctlid, IPC_RMID, nullptr);
  semctl(h->semid, 0, IPC_RMID);
  reset(h, h->mode);
  return fail(h, err);
}

// Joins an existing string: exclusive lock, attach, count, unlock.  Units
// taken are given back when a later step fails.
int join_string(GMEM *h, key_t ctlkey) {
  int err = wait_until_stamped(h->semid);
  if (err != 0) {
    reset(h, h->mode);
    return fail(h, err);
  }
  // gmem_close needs these same 100 units before it removes the objects, so the string cannot
  // vanish between here and the attach count.
  sembuf exclusive = {0, -GMEM_LOCK_UNITS, SEM_UNDO};
  if (semopRetry(h->semid, &exclusive, 1) < 0) {
    err = errno;
    reset(h, h->mode);
    return fail(h, err);
  }
  h->ctlid = shmget(ctlkey, 0, 0);
  if (h->ctlid < 0)
    err = errno;
  else
    err = attach_control(h);
  if (err == 0) {
    // One semop for both, so the count has dropped before another process can take the lock and
    // read it. The creator leaves semaphore 1 at 99; a second handle brings it to 98.
    sembuf ops[2] = {{1, -1, SEM_UNDO}, {0, GMEM_LOCK_UNITS, SEM_UNDO}};
    if (semopRetry(h->semid, ops, 2) < 0) err = errno;
  }
  if (err == 0) return 0;
  // The cause is already in err, so this call may overwrite errno.
  sembuf release = {0, GMEM_LOCK_UNITS, SEM_UNDO};
  semopRetry(h->semid, &release, 1);
  detach_segments(h);
  reset(h, h->mode);
  return fail(h, err);
}

int join_existing(GMEM *h, key_t semkey, key_t ctlkey) {
  h->semid = semget(semkey, 2, 0);
  if (h->semid < 0) {
    int err = errno;
    reset(h, h->mode);
    return fail(h, err);
  }
  return join_string(h, ctlkey);
}

// Nesting costs no units: three read levels still hold 1, and two write levels hold 100.
int lock_units(const GMEM *h) {
  if (h->write_levels > 0) return GMEM_LOCK_UNITS;
  if (h->read_levels > 0) return 1;
  return 0;
}

int gmem_lock(GMEM *h, bool write, bool nonblocking) {
  if (h->semid < 0) return fail(h, EINVAL);
  int &mine = write ? h->write_levels : h->read_levels;
  int other = write ? h->read_levels : h->write_levels;
  // A handle cannot change from one kind to the other. A reader asking for all 100 units would
  // wait for its own, so even the blocking form returns EAGAIN at once.
  if (other > 0) return fail(h, EAGAIN);
  if (mine > 0) {
    ++mine;
    h->error = 0;
    return 0;
  }
  sembuf op = {0, static_cast<short>(write ? -GMEM_LOCK_UNITS : -1),
               with_nowait(nonblocking)};
  if (semopRetry(h->semid, &op, 1) < 0) return fail(h, errno);
  mine = 1;
  h->error = 0;
  return 0;
}

}  // namespace

extern "C" {

int semopRetry(int semid, struct sembuf *ops, size_t count) {
  // Calls with IPC_NOWAIT take this path too, so their EAGAIN reaches the caller and is not
  // mistaken for an expired slice in the loop below.
  if (!cancel_check.load() || !may_block(ops, count)) {
    int rc;
    do {
      rc = semop(semid, ops, count);
    } while (rc < 0 && errno == EINTR);
    return rc;
  }
  for (;;) {
    // Looked at before the first attempt as well: once a stop is set, not even a free lock is
    // taken.
    if (cancelled()) {
      errno = EINTR;
      return -1;
    }
    timespec slice{0, kCancelPollNs};
    if (semtimedop(semid, ops, count, &slice) == 0) return 0;
    // EAGAIN means here that the 200 ms ran out, and like a signal it leads back to the stop
    // check. Other errors, such as EIDRM for a set removed during the wait, go to the caller.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

void LCK_setCancelCheck(LCK_CancelCheck check, void *arg) {
  // The argument is stored first and cancelled() loads it second, so a thread that sees a newly
  // installed check also finds its argument in place.
  cancel_arg.store(arg);
  cancel_check.store(check);
}

long LCK_installationUid(void) {
  uid_t uid;
  gid_t gid;
  return installation_user(&uid, &gid) ? static_cast<long>(uid) : -1;
}

int LCK_checkSet(int semid, gid_t group, int private_set) {
  return check_set(semid, Group{.known = group}, private_set != 0);
}

LCK *LCK_new(key_t key, gid_t gid) {
  return new_lock(key, Group{.known = gid});
}

// With a null function Group falls back to known, which is 0, so a new set would get root's group.
LCK *LCK_newWithGroupFn(key_t key, LCK_GroupFn group) {
  return new_lock(key, Group{.ask = group});
}

void LCK_free(LCK *lock) { delete lock; }

int LCK_semid(const LCK *lock) { return lock ? lock->semid : -1; }
int LCK_readLevels(const LCK *lock) { return lock ? lock->read_levels : 0; }
int LCK_writeLevels(const LCK *lock) { return lock ? lock->write_levels : 0; }

int readLockImplementation(LCK *lock, int nonblocking) {
  // Refused at once, in the blocking form too: the handle already has all 10000 units and would
  // wait for itself.
  if (lock->write_levels > 0)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_LCK_READ_LOCK, UTIL_R_WRITE_LOCK_ALREADY_EXISTS));
  // A nested level leaves the semaphore alone, so it cannot block, even while a writer is waiting.
  if (lock->read_levels > 0) {
    ++lock->read_levels;
    return 1;
  }
  sembuf op = {0, -1, with_nowait(nonblocking)};
  if (semopRetry(lock->semid, &op, 1) < 0)
    return KAVO_FAIL(
        0, SYSerr(SYS_F_SEMOP, errno),
        UTILerr(UTIL_F_LCK_READ_LOCK, UTIL_R_CANNOT_GET_READ_LOCK));
  lock->read_levels = 1;
  return 1;
}

int writeLockImplementation(LCK *lock, int nonblocking) {
  if (lock->read_levels > 0)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_LCK_WRITE_LOCK, UTIL_R_READ_LOCK_ALREADY_EXISTS));
  if (lock->write_levels > 0) {
    ++lock->write_levels;
    return 1;
  }
  // Asking for all 10000 in one operation succeeds only while nobody holds a unit. The kernel
  // grants the whole amount or nothing, so a waiting writer ties up no units.
  sembuf op = {0, -LCK_FREE_VALUE, with_nowait(nonblocking)};
  if (semopRetry(lock->semid, &op, 1) < 0)
    return KAVO_FAIL(
        0, SYSerr(SYS_F_SEMOP, errno),
        UTILerr(UTIL_F_LCK_WRITE_LOCK, UTIL_R_CANNOT_GET_WRITE_LOCK));
  lock->write_levels = 1;
  return 1;
}

int LCK_readLock(LCK *lock) { return readLockImplementation(lock, 0); }
int LCK_tryReadLock(LCK *lock) { return readLockImplementation(lock, 1); }
int LCK_writeLock(LCK *lock) { return writeLockImplementation(lock, 0); }
int LCK_tryWriteLock(LCK *lock) { return writeLockImplementation(lock, 1); }

int LCK_unlock(LCK *lock) {
  if (lock->read_levels >= 2) {
    --lock->read_levels;
    return 1;
  }
  if (lock->write_levels >= 2) {
    --lock->write_levels;
    return 1;
  }
  short units;
  if (lock->read_levels == 1)
    units = 1;
  else if (lock->write_levels == 1)
    units = LCK_FREE_VALUE;
  else {
    // Unbalanced unlocks corrupt the lock for every process; stop here.
    LOG_line(LOG_INFO, "LCK_unlock: abort");
    abort();
  }
  // Taking a read lock left +1 in the process's undo value, and giving the unit back with SEM_UNDO
  // returns that to 0. Without the flag the kernel would add the unit again at exit and leave the
  // semaphore at 10001.
  sembuf op = {0, units, SEM_UNDO};
  if (semopRetry(lock->semid, &op, 1) < 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_SEMOP, errno),
                     UTILerr(UTIL_F_LCK_UNLOCK, UTIL_R_CANNOT_REMOVE_LOCK));
  // Reached only after the semop succeeded. After a failure the handle still counts its level, and
  // LCK_unlockAll stops there instead of trying again.
  lock->read_levels = 0;
  lock->write_levels = 0;
  return 1;
}

int LCK_unlockAll(LCK *lock) {
  while (lock->read_levels > 0)
    if (!LCK_unlock(lock)) return 0;
  while (lock->write_levels > 0)
    if (!LCK_unlock(lock)) return 0;
  return 1;
}

int gmem_open(GMEM *h, key_t semkey, key_t ctlkey, int mode) {
  // Overwrites the handle without reading it, so it may be uninitialised; one that is still open
  // must be detached or closed first.
  reset(h, mode);
  h->semid = semget(semkey, 2, IPC_CREAT | IPC_EXCL | object_mode(h));
  if (h->semid >= 0) return create_string(h, ctlkey);
  if (errno != EEXIST) return fail(h, errno);
  return join_existing(h, semkey, ctlkey);
}

int gmem_attach(GMEM *h, key_t semkey, key_t ctlkey) {
  // Mode 0 stays in the handle, so data segments it makes later through gmem_resize get 0600.
  reset(h, 0);
  return join_existing(h, semkey, ctlkey);
}

int gmem_readlock(GMEM *h) { return gmem_lock(h, false, false); }
int gmem_tryreadlock(GMEM *h) { return gmem_lock(h, false, true); }
int gmem_writelock(GMEM *h) { return gmem_lock(h, true, false); }
int gmem_trywritelock(GMEM *h) { return gmem_lock(h, true, true); }

int gmem_unlock(GMEM *h) {
  if (h->semid < 0) return fail(h, EINVAL);
  if (h->read_levels >= 2) {
    --h->read_levels;
  } else if (h->write_levels >= 2) {
    --h->write_levels;
  } else {
    int units = lock_units(h);
    // Unlike LCK_unlock, which aborts, an unlock with nothing held is an ordinary EINVAL.
    if (units == 0) return fail(h, EINVAL);
    sembuf op = {0, static_cast<short>(units), SEM_UNDO};
    if (semopRetry(h->semid, &op, 1) < 0) return fail(h, errno);
    h->read_levels = 0;
    h->write_levels = 0;
  }
  h->error = 0;
  return 0;
}

size_t gmem_len(GMEM *h) {
  // Without a lock a writer in another process could be changing the length during the read.
  if (lock_units(h) == 0 || !h->ctl) {
    h->error = EINVAL;
    return 0;
  }
  h->error = 0;
  return control_len(h->ctl);
}

// The pointer holds until the string is resized or the handle is let go. Ask again after taking a
// new lock, since another process may have replaced the segment: with 5 attached here and 9 in the
// control segment, 5 is detached and 9 attached.
void *gmem_ptr(GMEM *h) {
  if (lock_units(h) == 0 || !h->ctl) {
    h->error = EINVAL;
    return nullptr;
  }
  h->error = 0;
  int id = h->ctl->data_id;
  // An id of -1 on both sides is an empty string and gives null with error 0; gmem_resize_and_copy
  // tells it from a failure by that error.
  if (id == h->dataid && (h->data || id == -1)) return h->data;
  if (h->data) shmdt(h->data);
  h->data = nullptr;
  h->dataid = -1;
  if (id == -1) return nullptr;
  void *p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void *>(-1)) {
    h->error = errno;
    return nullptr;
  }
  h->data = p;
  h->dataid = id;
  return p;
}

namespace {

int new_data_segment(GMEM *h, size_t len) {
  // IPC_PRIVATE gives the segment no key, so others find it through data_id alone. The caller must
  // store the id or remove the segment.
  int id = shmget(IPC_PRIVATE, len, IPC_CREAT | IPC_EXCL | object_mode(h));
  if (id >= 0) lock_in_memory(id);
  return id;
}

void drop_attached_data(GMEM *h) {
  if (h->data) shmdt(h->data);
  h->data = nullptr;
  h->dataid = -1;
}

}  // namespace

int gmem_resize(GMEM *h, size_t len) {
  if (h->write_levels == 0 || !h->ctl) return fail(h, EINVAL);
  h->error = 0;
  // An equal length keeps the content; a different one discards it.
  if (len == control_len(h->ctl)) return 0;
  drop_attached_data(h);
  // Processes that still have the old segment attached keep their mapping; the kernel frees it
  // after the last detach.
  if (h->ctl->data_id != -1) shmctl(h->ctl->data_id, IPC_RMID, nullptr);
  // Marked empty before the new segment is tried, so a failing shmget leaves a valid empty string
  // and not the id of a removed segment.
  set_control(h->ctl, -1, 0);
  if (len == 0) return 0;
  int id = new_data_segment(h, len);
  if (id < 0) return fail(h, errno);
  set_control(h->ctl, id, len);
  return 0;
}

int gmem_resize_and_copy(GMEM *h, size_t len) {
  if (h->write_levels == 0 || !h->ctl) return fail(h, EINVAL);
  h->error = 0;
  size_t old_len = control_len(h->ctl);
  if (len == old_len) return 0;
  void *old = gmem_ptr(h);
  if (!old && h->error) return -1;
  int old_id = h->ctl->data_id;
  int id = -1;
  if (len > 0) {
    // Made and filled while the old segment is still in place, so a failure up to here leaves the
    // string as it was.
    id = new_data_segment(h, len);
    if (id < 0) return fail(h, errno);
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
      int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      return fail(h, err);
    }
    // From 100 to 40 bytes copies 40. From 40 to 100 also copies 40, and the other 60 are zero
    // because the kernel clears new segments.
    if (old) memcpy(p, old, len < old_len ? len : old_len);
    shmdt(p);
  }
  drop_attached_data(h);
  if (old_id != -1) shmctl(old_id, IPC_RMID, nullptr);
  set_control(h->ctl, id, len);
  return 0;
}

int gmem_detach(GMEM *h) {
  if (h->semid < 0) return fail(h, EINVAL);
  // The second entry starts as a wait for zero, which could block, so it is sent only after the
  // held units have replaced the 0.
  sembuf ops[2] = {{1, 1, SEM_UNDO}, {0, 0, SEM_UNDO}};
  size_t count = 1;
  int units = lock_units(h);
  if (units > 0) {
    ops[1].sem_op = static_cast<short>(units);
    count = 2;
  }
  h->error = semopRetry(h->semid, ops, count) < 0 ? errno : 0;
  // The handle is given up even when the semop failed. The objects stay in the kernel, also after
  // the last user; removing them is left to gmem_close.
  detach_segments(h);
  int err = h->error;
  reset(h, h->mode);
  h->error = err;
  return err ? -1 : 0;
}

int gmem_close(GMEM *h) {
  if (h->semid < 0) return fail(h, EINVAL);
  if (h->write_levels == 0) {
    // A reader already holds 1 unit, so 99 more make the 100 of a writer.
    short take = static_cast<short>(h->read_levels > 0 ? -(GMEM_LOCK_UNITS - 1)
                                                       : -GMEM_LOCK_UNITS);
    sembuf op = {0, take, SEM_UNDO};
    if (semopRetry(h->semid, &op, 1) < 0) {
      int err = errno;
      return fail(h, err);
    }
    h->read_levels = 0;
    h->write_levels = 1;
  }
  int err = 0;
  // Joining takes the lock held here, so nobody can be added between this look and the removal. 99
  // means this handle alone is attached; a failed GETVAL gives -1 and takes the other branch.
  int attached = semctl(h->semid, 1, GETVAL);
  if (attached == GMEM_ATTACH_UNITS - 1) {
    // The last user: the kernel objects go with it.
    int data_id = h->ctl ? h->ctl->data_id : -1;
    // data_id had to be read first, because it lives in the control segment detached here.
    detach_segments(h);
    if (data_id != -1) shmctl(data_id, IPC_RMID, nullptr);
    if (h->ctlid >= 0 && shmctl(h->ctlid, IPC_RMID, nullptr) < 0) err = errno;
    // Tried even when removing the control segment failed; the first errno is the one reported.
    if (semctl(h->semid, 0, IPC_RMID) < 0 && err == 0) err = errno;
  } else {
    sembuf ops[2] = {{1, 1, SEM_UNDO}, {0, GMEM_LOCK_UNITS, SEM_UNDO}};
    if (semopRetry(h->semid, ops, 2) < 0) err = errno;
    detach_segments(h);
  }
  reset(h, h->mode);
  h->error = err;
  return err ? -1 : 0;
}

}  // extern "C"
