/*
 * Asks statvfs or fstatvfs about a file system and reduces the answer to 1, 0 or -1. The path and
 * descriptor checks both end in checked, which queues the error on failure and otherwise lets
 * enough compare blocks; the query-log check builds its path and joins the path check.
 */
#include "proxylib/transport/disk_free.h"

#include <sys/statvfs.h>

#include "core/check.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"

namespace {

FsUsage usage_of(const struct statvfs &st) {
  FsUsage usage{};
  usage.block_size = st.f_frsize ? st.f_frsize : st.f_bsize;
  usage.blocks = st.f_blocks;
  usage.blocks_free = st.f_bfree;
  usage.blocks_available = st.f_bavail;
  usage.available_negative = (usage.blocks_available >> 63) != 0 ? 1 : 0;
  usage.files = st.f_files;
  usage.files_free = st.f_ffree;
  return usage;
}

// 1 when enough is available, 0 when not.  A count with its top bit set is
// a file system reporting less than nothing.
int enough(const FsUsage &usage) {
  // A count with its top bit set would pass below as a huge number, and a zero block size would
  // divide by zero.
  if (usage.available_negative || usage.block_size == 0) return 0;
  // available * block size >= minimum, without overflowing.
  uint64_t needed =
      (FS_MIN_FREE_BYTES + usage.block_size - 1) / usage.block_size;
  // With 4096-byte blocks needed is 7680, so 7679 available blocks give 0.
  return usage.blocks_available >= needed ? 1 : 0;
}

int checked(int result, const FsUsage &usage) {
  if (result != 0)
    return KAVO_FAIL(-1, PROXYLIBerr(PROXYLIB_F_FREE_SPACE_AVAILABLE,
                                     PROXYLIB_R_CANNOT_DETERMINE_FREE_SPACE));
  return enough(usage);
}

}  // namespace

extern "C" {

int FS_getUsage(const char *path, const char * /*unused*/, FsUsage *usage) {
  struct statvfs st;
  if (!path || !usage || statvfs(path, &st) != 0) return -1;
  *usage = usage_of(st);
  return 0;
}

int freeSpaceAvailableAt(const char *path) {
  FsUsage usage{};
  // usage goes by reference, so checked sees what FS_getUsage wrote whichever argument is
  // evaluated first.
  return checked(FS_getUsage(path, nullptr, &usage), usage);
}

int freeSpaceAvailableFd(int fd) {
  struct statvfs st;
  int result = fd >= 0 ? fstatvfs(fd, &st) : -1;
  // After a failure st is unset, so an empty FsUsage stands in; checked returns before reading it.
  return checked(result, result == 0 ? usage_of(st) : FsUsage{});
}

int freeSpaceAvailable(void) {
  char path[4097];
  if (!UTIL_appendTopDir(path, sizeof path, FS_QUERY_LOG_DIR))
    return KAVO_FAIL(-1, PROXYLIBerr(PROXYLIB_F_FREE_SPACE_AVAILABLE,
                                     PROXYLIB_R_CANNOT_DETERMINE_FREE_SPACE));
  return freeSpaceAvailableAt(path);
}

}  // extern "C"
