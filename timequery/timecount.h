// The count of the Time Protocol (RFC 868): seconds since 1900-01-01
// 00:00 UTC as an unsigned 32-bit number, which wraps on 2036-02-07.
// Plain C++ without the core library: timequery links nothing else.
#ifndef KAVO_TIMEQUERY_TIMECOUNT_H
#define KAVO_TIMEQUERY_TIMECOUNT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds from 1900-01-01 to 1970-01-01.
#define TIMECOUNT_EPOCH_OFFSET 2208988800LL

// The remote time in seconds since 1970 that the count stands for, taken
// in the era of 2^32 seconds that puts it nearest to the local time, so the
// result stays right across the wrap on either side.
int64_t TIMECOUNT_toUnix(uint32_t count, int64_t local);

// |a - b|.
uint64_t TIMECOUNT_distance(int64_t a, int64_t b);

#ifdef __cplusplus
}
#endif

#endif
