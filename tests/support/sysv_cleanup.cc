/*
 * Removes System V semaphores and shared memory, which the kernel keeps after their processes end.
 * They are found again through ftok, so the path must still exist when these functions run;
 * objects that are not there are skipped.
 */
#include "tests/support/sysv_cleanup.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "core/globalstring.h"
#include "core/ktree.h"

namespace kavo::test {

void remove_semaphore(const std::string &path, int project) {
  int sem = semget(ftok(path.c_str(), project), 0, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

void remove_tree_lock(const std::string &root) {
  remove_semaphore(root, KTREE_LOCK_PROJECT);
}

void remove_password_slot(const std::string &top) {
  int sem = semget(ftok(top.c_str(), GLOBALSTRING_SEM_PROJECT), 0, 0);
  int ctl = shmget(ftok(top.c_str(), GLOBALSTRING_MEM_PROJECT), 0, 0);
  if (ctl >= 0) {
    auto *c = static_cast<GMEM_CONTROL *>(shmat(ctl, nullptr, SHM_RDONLY));
    if (c != reinterpret_cast<void *>(-1)) {
      // The data segment's id is read from the control segment, so this comes before that one is
      // removed.
      if (c->data_id >= 0) shmctl(c->data_id, IPC_RMID, nullptr);
      shmdt(c);
    }
    shmctl(ctl, IPC_RMID, nullptr);
  }
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

}  // namespace kavo::test
