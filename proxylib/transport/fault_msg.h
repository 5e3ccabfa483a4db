// Logging a SOAP fault with all its fields as one log and alert line.
#ifndef KAVO_PROXYLIB_TRANSPORT_FAULT_MSG_H
#define KAVO_PROXYLIB_TRANSPORT_FAULT_MSG_H

#include "proxylib/soap/soap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logs "<text> (code: ..., message: ..., actor: ..., detail: ...)" at
// level with the fault's code as alert type (core/log.h); a field the
// fault lacks reads "(none)".  fault must not be null.
void LOG_logFaultMessage(int level, int to_root, int to_central, const char *me,
                         const char *other_party, const SoapMessage *fault,
                         const char *text);

#ifdef __cplusplus
}
#endif

#endif
