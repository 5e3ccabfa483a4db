/*
 * Flattens a SOAP fault into one formatted log and alert line, with a placeholder for each text
 * that is null.
 */
#include "proxylib/transport/fault_msg.h"

#include <stdio.h>
#include <stdlib.h>

#include "core/check.h"
#include "core/log.h"

namespace {

// Passing null for %s is undefined behaviour, hence the substitute.
const char *or_none(const char *text) { return text ? text : "(none)"; }

}  // namespace

extern "C" void LOG_logFaultMessage(int level, int to_root, int to_central,
                                    const char *me, const char *other_party,
                                    const SoapMessage *fault,
                                    const char *text) {
  KAVO_REQUIRE("LOG_logFaultMessage", fault != nullptr);
  // The alert type gets the raw faultcode, null included; only the printed copy goes through
  // or_none.
  LOG_logAndAlert(level, fault->faultcode, to_root, to_central, me, other_party,
                  nullptr, "%s (code: %s, message: %s, actor: %s, detail: %s)",
                  or_none(text), or_none(fault->faultcode),
                  or_none(fault->faultstring), or_none(fault->faultactor),
                  or_none(fault->detail));
}
