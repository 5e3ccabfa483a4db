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
    size_t pos = 0;
    const char *name = nullptr, *value = nullptr;
    while (HTTPHC_next(hc, &pos, &name, &value)) {
      if (!HTTPHC_isToken(name) || strpbrk(value, "\r\n")) __builtin_trap();
      HTTPHC_getHeader(hc, name);
    }
    // The walk reaches the block's end: no byte is left outside a pair.
    if (pos != HTTPHC_getDataLen(hc)) __builtin_trap();
  }
  ERR_clear_error();
  HTTPHC_free(hc);
  return 0;
}
