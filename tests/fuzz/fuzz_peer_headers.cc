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
    size_t pos = 0;
    const char *name = nullptr, *value = nullptr;
    while (HTTPHC_next(hc, &pos, &name, &value)) {
      if (!HTTPHC_isToken(name) || !HTTPHC_isForwardable(name) ||
          HTTPHC_isBodyHeader(name) || strpbrk(value, "\r\n"))
        __builtin_trap();
    }
    if (pos != HTTPHC_getDataLen(hc)) __builtin_trap();
  }
  ERR_clear_error();
  HTTPHC_free(hc);
  return 0;
}
