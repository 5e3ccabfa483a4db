#include "core/globalstring.h"

#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <vector>

#include "core/check.h"
#include "core/dynwarning.h"
#include "core/util_err.h"
#include "core/utilities.h"

namespace {

// The slot is always created for its owner alone.
constexpr int kSlotMode = 0600;

union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// The uid of the slot's owner, or -1 when the user does not exist.
long owner_uid() { return LCK_installationUid(); }

// Only root or the slot's owner may have made and may own the objects,
// and nobody else may have any access: another user could otherwise plant
// a slot that hands us a password of his choice or reads ours.
bool trusted_perm(const ipc_perm &perm) {
  long ui = owner_uid();
  auto trusted = [ui](uid_t uid) {
    return uid == 0 || (ui >= 0 && static_cast<long>(uid) == ui);
  };
  return trusted(perm.uid) && trusted(perm.cuid) && (perm.mode & 077) == 0;
}

int check_semaphores(int semid) {
  semid_ds ds;
  semun arg;
  arg.buf = &ds;
  if (semctl(semid, 0, IPC_STAT, arg) < 0) return errno;
  return trusted_perm(ds.sem_perm) ? 0 : EPERM;
}

int check_segment(int shmid) {
  shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) < 0) return errno;
  return trusted_perm(ds.shm_perm) ? 0 : EPERM;
}

int derive_key(int project, int reason, key_t *key, kavo::err::Site at = {}) {
  const char *top = UTIL_peekKavoTop();
  *key = top ? ftok(top, project) : static_cast<key_t>(-1);
  if (*key == static_cast<key_t>(-1))
    return KAVO_FAIL(
        0,
        UTIL_systemError(SYS_F_FTOK, top ? errno : ENOMEM, top, at.file,
                         at.line),
        ERR_UTIL_error(UTIL_F_OPEN_SH_MEM, reason, at.file, at.line));
  return 1;
}

void open_failed(GMEM *h, int reason, kavo::err::Site at = {}) {
  ERR_UTIL_error(UTIL_F_OPEN_SH_MEM, reason, at.file, at.line);
  addGmemErrorData(h);
}

// The segment must hold at least len bytes: the control segment's length
// is not proof of that, and copying by it alone would read past the end.
int check_segment_size(int shmid, size_t len) {
  shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) < 0) return errno;
  return ds.shm_segsz >= len ? 0 : EOVERFLOW;
}

// The current data segment for len bytes, checked like the slot itself;
// null with the reason queued when there is none, it is not trusted or it
// is smaller than len.
void *data_pointer(GMEM *h, int function, size_t len, kavo::err::Site at = {}) {
  void *p = gmem_ptr(h);
  if (p) {
    int err = check_segment(h->dataid);
    if (err == 0) err = check_segment_size(h->dataid, len);
    if (err != 0) {
      h->error = err;
      p = nullptr;
    }
  }
  if (!p) {
    ERR_UTIL_error(function, UTIL_R_CANNOT_GET_SHARED_MEMORY_POINTER, at.file,
                   at.line);
    addGmemErrorData(h);
  }
  return p;
}

}  // namespace

extern "C" {

void addGmemErrorData(const GMEM *handle) {
  if (handle->error == 0) return;
  ERR_add_error_data(1, kavo::err::system_text(handle->error).c_str());
}

int openGlobalString(GMEM *h, int mode, int write) {
  key_t semkey, ctlkey;
  if (!derive_key(GLOBALSTRING_SEM_PROJECT, UTIL_R_CANNOT_DERIVE_KEY_FOR_LOCK,
                  &semkey) ||
      !derive_key(GLOBALSTRING_MEM_PROJECT, UTIL_R_CANNOT_DERIVE_KEY_FOR_MEM,
                  &ctlkey))
    return 0;
  // A set of someone else's would be waited on before the checks below
  // could refuse it: refuse it first, naming its owner.
  int existing = semget(semkey, 0, 0);
  if (existing >= 0 && LCK_checkSet(existing, 0, 1) != 1)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_OPEN_SH_MEM, UTIL_R_CANNOT_OPEN_SHARED_MEMORY));
  int rc = write ? gmem_open(h, semkey, ctlkey, mode & kSlotMode)
                 : gmem_attach(h, semkey, ctlkey);
  if (rc < 0) {
    // A reader never creates the slot: none means no password entered.
    if (!write && h->error == ENOENT) return -1;
    open_failed(h, UTIL_R_CANNOT_OPEN_SHARED_MEMORY);
    return 0;
  }
  int err = check_semaphores(h->semid);
  if (err == 0) err = check_segment(h->ctlid);
  if (err != 0) {
    gmem_detach(h);
    h->error = err;
    open_failed(h, UTIL_R_CANNOT_OPEN_SHARED_MEMORY);
    return 0;
  }
  if ((write ? gmem_writelock(h) : gmem_readlock(h)) < 0) {
    open_failed(h, UTIL_R_CANNOT_LOCK_SHARED_MEMORY);
    int err2 = h->error;
    gmem_detach(h);
    h->error = err2;
    return 0;
  }
  return 1;
}

int closeGlobalString(GMEM *h) {
  int ok = 1;
  if (gmem_unlock(h) < 0) {
    UTILerr(UTIL_F_CLOSE_SH_MEM, UTIL_R_CANNOT_UNLOCK_SHARED_MEMORY);
    addGmemErrorData(h);
    ok = 0;
  }
  if (gmem_detach(h) < 0) {
    UTILerr(UTIL_F_CLOSE_SH_MEM, UTIL_R_CANNOT_CLOSE_SHARED_MEMORY);
    addGmemErrorData(h);
    ok = 0;
  }
  return ok;
}

int UTIL_globalStringWrite(const char *string, int mode) {
  GMEM h;
  if (openGlobalString(&h, mode, 1) != 1) return 0;
  size_t len = string ? strlen(string) : 0;
  int ok = 1;
  // The old password must not outlive its replacement in a segment that
  // another process still has attached.
  size_t old_len = gmem_len(&h);
  if (old_len > 0) {
    void *old = gmem_ptr(&h);
    if (old && check_segment_size(h.dataid, old_len) == 0)
      OPENSSL_cleanse(old, old_len);
  }
  if (gmem_resize(&h, len) < 0) {
    UTILerr(UTIL_F_UTIL_GLOBAL_STRING_READ, UTIL_R_CANNOT_RESIZE_SHARED_MEMORY);
    addGmemErrorData(&h);
    ok = 0;
  } else if (len > 0) {
    void *p = data_pointer(&h, UTIL_F_UTIL_GLOBAL_STRING_READ, len);
    if (p)
      memcpy(p, string, len);
    else
      ok = 0;
  }
  if (!closeGlobalString(&h)) ok = 0;
  return ok;
}

char *UTIL_globalStringRead(void) {
  GMEM h;
  int rc = openGlobalString(&h, 0, 0);
  if (rc != 1) return nullptr;
  size_t len = gmem_len(&h);
  if (len == 0) {
    closeGlobalString(&h);
    return nullptr;
  }
  char *copy = static_cast<char *>(OPENSSL_malloc(len + 1));
  void *p =
      copy ? data_pointer(&h, UTIL_F_UTIL_GLOBAL_STRING_READ, len) : nullptr;
  if (!copy) UTILerr(UTIL_F_UTIL_GLOBAL_STRING_READ, UTIL_R_MALLOC_FAILURE);
  if (p) {
    memcpy(copy, p, len);
    copy[len] = '\0';
  }
  int closed = closeGlobalString(&h);
  if (!p || !closed) {
    if (copy) OPENSSL_clear_free(copy, len + 1);
    return nullptr;
  }
  return copy;
}

void UTIL_globalStringFree(char *string) {
  if (string) OPENSSL_clear_free(string, strlen(string) + 1);
}

}  // extern "C"
