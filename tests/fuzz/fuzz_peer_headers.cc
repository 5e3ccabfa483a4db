// The code-10 header block of a remote security server: what servgate
// takes in for the adapter must be well-formed pairs, and never a header
// that frames the request, controls the connection or changes how the body
// is read.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/err.h>

#include "core/httphc.h"
#include "servgate/request_context.h"

using namespace kavo::servgate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  HTTPHC *hc = HTTPHC_new();
  if (!hc) return 0;
  if (RECO_addPeerHeaders(hc, data, size)) {
    const char *p = HTTPHC_getData(hc);
    const char *end = p ? p + HTTPHC_getDataLen(hc) : p;
    while (p && p < end) {
      const char *value = p + strlen(p) + 1;
      if (!HTTPHC_isToken(p) || !HTTPHC_isForwardable(p) ||
          HTTPHC_isBodyHeader(p) || strpbrk(value, "\r\n"))
        __builtin_trap();
      p = value + strlen(value) + 1;
    }
  }
  ERR_clear_error();
  HTTPHC_free(hc);
  return 0;
}
