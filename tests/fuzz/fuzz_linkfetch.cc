// linkfetch's query string (from the web server, as the caller sent it)
// and the host it takes from a "uri" value.  Parsed pairs joined again with
// "=" and "&" must give the query back; a host must be a piece of the URI.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <string>

#include "linkfetch/linkfetch.h"
#include "linkfetch/parse_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The environment holds NUL-ended texts.
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  QueryParam *params = parseParams(text.c_str());
  if (params) {
    std::string joined;
    for (const QueryParam *p = params; p->name; ++p)
      joined += std::string(p == params ? "" : "&") + p->name + "=" + p->value;
    if (joined != text) __builtin_trap();
    freeParams(params);
  }
  char *host = LINKFETCH_uriHost(text.c_str());
  if (host && (!*host || text.find(host) == std::string::npos))
    __builtin_trap();
  OPENSSL_free(host);
  ERR_clear_error();
  return 0;
}
