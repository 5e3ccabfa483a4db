// Free disk space before a query is taken in: every query is written to
// the secure query log, and large messages to temporary files first, so
// each check measures the file system that will hold the bytes.
#ifndef KAVO_PROXYLIB_TRANSPORT_DISK_FREE_H
#define KAVO_PROXYLIB_TRANSPORT_DISK_FREE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where the query log lies under the top directory.
#define FS_QUERY_LOG_DIR "/var/log"
// Fewer bytes than this available to unprivileged users is not enough.
#define FS_MIN_FREE_BYTES 31457280ULL

typedef struct {
  uint64_t block_size;  // fragment size, or block size when that is 0
  uint64_t blocks;
  uint64_t blocks_free;
  uint64_t blocks_available;  // to unprivileged users
  int available_negative;     // blocks_available has its top bit set
  uint64_t files;
  uint64_t files_free;
} FsUsage;

// Fills *usage from statvfs of path; unused is ignored.  0, or -1 (nothing
// queued).
int FS_getUsage(const char *path, const char *unused, FsUsage *usage);

// 1 when at least FS_MIN_FREE_BYTES are available on the file system of
// the query log, 0 when fewer are, -1 with FREE_SPACE_AVAILABLE "cannot
// determine free space" when it cannot be asked.
int freeSpaceAvailable(void);
// The same for the file system that holds path.
int freeSpaceAvailableAt(const char *path);
// The same for the file system that holds the open file fd (a temporary
// file, wherever the system put it).
int freeSpaceAvailableFd(int fd);

#ifdef __cplusplus
}
#endif

#endif
