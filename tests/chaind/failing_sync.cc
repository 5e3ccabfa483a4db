// Preloaded into chaind by its tests: a disk on which every data sync
// fails, while writes and full syncs still work.
#include <errno.h>

extern "C" int fdatasync(int) {
  errno = EIO;
  return -1;
}
