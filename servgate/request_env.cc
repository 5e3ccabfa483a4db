/*
 * Makes log-fit copies of texts by overwriting each control byte in place, so length and bytes
 * from 0x80 up are kept, and reads the wall clock.
 */
#include "servgate/request_env.h"

#include <sys/time.h>

#include "core/utilities.h"

char *SG_printable(const char *text) {
  if (!text) return UTIL_strdup("(null)");
  char *copy = UTIL_strdup(text);
  if (!copy) return nullptr;
  for (char *p = copy; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) *p = '?';
  }
  return copy;
}

uint64_t SG_nowMillis(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 +
         static_cast<uint64_t>(tv.tv_usec) / 1000;
}
