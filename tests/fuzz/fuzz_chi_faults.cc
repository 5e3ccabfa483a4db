// The bodies of a producer's code-1 error and code-2 fault messages: the
// texts taken from them go into SOAP faults, logs and CGI answers, so each
// must end within the body and hold no control character that XML 1.0
// cannot carry.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "proxylib/transport/client_context.h"

namespace {

void check_text(const char *text, size_t body_len) {
  if (!text) return;
  size_t len = strlen(text);
  if (len == 0 || len > body_len) __builtin_trap();
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
       *p; ++p)
    if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *f[4] = {};
  decodeFault(data, size, &f[0], &f[1], &f[2], &f[3]);
  for (char *text : f) {
    check_text(text, size);
    OPENSSL_free(text);
  }
  long number = 0;
  char *text = decodeError(data, size, &number);
  if (text && size < 5) __builtin_trap();
  if (text && strlen(text) > size - 4) __builtin_trap();
  OPENSSL_free(text);
  ERR_clear_error();
  return 0;
}
