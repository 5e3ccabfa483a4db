/*
 * Turns a wrapping 32-bit count of seconds into the full time nearest the local clock, measured by
 * unsigned distance.
 */
#include "timequery/timecount.h"

#include <initializer_list>

namespace {

constexpr int64_t kEra = int64_t{1} << 32;

}  // namespace

extern "C" {

uint64_t TIMECOUNT_distance(int64_t a, int64_t b) {
  // Unsigned subtraction cannot overflow, however far apart the values are.
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

int64_t TIMECOUNT_toUnix(uint32_t count, int64_t local) {
  // The local clock's own count since 1900, and its era.
  int64_t local_1900 = local + TIMECOUNT_EPOCH_OFFSET;
  // Division truncates toward zero: -5 / kEra would give 0, not era -1.
  int64_t era = local_1900 >= 0 ? local_1900 / kEra : -1;
  int64_t best = era * kEra + count;
  for (int64_t candidate : {best - kEra, best + kEra})
    if (TIMECOUNT_distance(candidate, local_1900) <
        TIMECOUNT_distance(best, local_1900))
      best = candidate;
  return best - TIMECOUNT_EPOCH_OFFSET;
}

}  // extern "C"
