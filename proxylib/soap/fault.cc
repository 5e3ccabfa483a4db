// Fault texts made from the error queue.
#include "proxylib/soap/fault.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/check.h"
#include "core/dynwarning.h"
#include "core/errlib.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/soap/soap_builder.h"

namespace {

constexpr char kActorScheme[] = "actor://";
constexpr char kDetailWord[] = "details";

using Text = kavo::OpenSSLPtr<char>;

}  // namespace

extern "C" {

char *FAULT_getActor(void) {
  const char *function = ERRLIB_oldestFunction();
  if (!function) function = "";
  // The sizeof counts the terminating zero of the scheme, which leaves room for the one of the
  // result: 9 bytes plus 3 for a function named "abc" make 12.
  size_t size = sizeof kActorScheme + strlen(function);
  char *actor = static_cast<char *>(OPENSSL_malloc(size));
  if (actor) snprintf(actor, size, "%s%s", kActorScheme, function);
  return actor;
}

char *FAULT_getDetail(void) {
  // Peeking leaves the entry in the queue for later readers.
  if (ERR_peek_error() == 0) return nullptr;
  return UTIL_dynwarning_verbose(kDetailWord);
}

SoapMessage *SOAPM_createFaultStack(int rpc_encoded, const char *xmlns,
                                    const char *fault_code,
                                    const char *fault_string) {
  KAVO_REQUIRE("SOAPM_createFaultStack", fault_code && fault_string);
  // All three come from the same queue, taken before the build can add
  // to it.
  Text string(UTIL_dynwarning(fault_string, 1));
  // Any of the three may be null: a missing string falls back to fault_string, and
  // SOAPM_createFault accepts a null actor or detail. It copies what it keeps, so these owners can
  // free the texts on return.
  Text actor(FAULT_getActor());
  Text detail(FAULT_getDetail());
  return SOAPM_createFault(rpc_encoded, xmlns, fault_code,
                           string ? string.get() : fault_string, actor.get(),
                           detail.get());
}

}  // extern "C"
