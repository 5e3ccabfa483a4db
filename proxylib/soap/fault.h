// The two texts every fault sent to a peer carries, made from the calling
// thread's error queue, and the fault that carries the queue.  None of
// them changes the queue.
#ifndef KAVO_PROXYLIB_SOAP_FAULT_H
#define KAVO_PROXYLIB_SOAP_FAULT_H

#include "proxylib/soap/soap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

// "actor://" followed by the function name of the oldest queued error
// (nothing after it when the queue is empty or the entry has no function
// name).  A new text; null when memory runs out.
char *FAULT_getActor(void);

// "details" followed by the queue in the verbose form
// (UTIL_dynwarning_verbose); null when the queue is empty or memory runs
// out.
char *FAULT_getDetail(void);

// A fault (see SOAPM_createFault) whose string is fault_string followed by
// every queued error (UTIL_dynwarning), whose actor is FAULT_getActor and
// whose detail is FAULT_getDetail.
SoapMessage *SOAPM_createFaultStack(int rpc_encoded, const char *xmlns,
                                    const char *fault_code,
                                    const char *fault_string);

#ifdef __cplusplus
}
#endif

#endif
