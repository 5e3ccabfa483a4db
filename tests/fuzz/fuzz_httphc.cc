// Packed header blocks arrive from remote security servers: whatever is
// taken in must read back as well-formed pairs.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/err.h>

#include "core/httphc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  HTTPHC *hc = HTTPHC_new();
  if (!hc) return 0;
  if (HTTPHC_addHeaders(hc, data, size)) {
    const char *p = HTTPHC_getData(hc);
    const char *end = p + HTTPHC_getDataLen(hc);
    while (p && p < end) {
      size_t name_len = strlen(p);
      if (!HTTPHC_isToken(p)) __builtin_trap();
      const char *value = p + name_len + 1;
      if (strpbrk(value, "\r\n")) __builtin_trap();
      HTTPHC_getHeader(hc, p);
      p = value + strlen(value) + 1;
    }
  }
  ERR_clear_error();
  HTTPHC_free(hc);
  return 0;
}
