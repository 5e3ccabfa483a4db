// The header block of an adapter query file (written from a peer's
// multipart query): the type taken from it becomes the Content-Type of the
// request to the adapter, so it must be a single line.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "proxylib/transport/adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!file) return 0;
  char *type = APO_readQueryFileType(file);
  if (type && strchr(type, '\n')) __builtin_trap();
  OPENSSL_free(type);
  fclose(file);
  ERR_clear_error();
  return 0;
}
