// The five meta-services every producer answers about itself, without its
// adapter: getState (the adapter's state as the adapter prober recorded
// it), getMethods (the query list loaded at the last start or reload),
// allowedMethods (the names of the stored query list that the asking
// consumer may call), getProducerACL and getServiceACL (the stored ACLs,
// whole or for one service).  Each answer is built in the request's
// dialect with the request's header values; it is a new message freed with
// SOAPM_free, or null with the failure queued under the PRODUCER library.
//
// The stored fields are read from the record's own branch (its lower-case
// name under "proxy/producers/producers") with a handle and read lock of
// their own, released on every path.  A missing "acl", "gacl" or "sacl"
// field is an empty list; a field that exists but cannot be read or holds
// a line without a blank fails the answer.
#ifndef KAVO_SERVGATE_META_SERVICES_H
#define KAVO_SERVGATE_META_SERVICES_H

#include <openssl/safestack.h>

#include "proxylib/soap/soap_builder.h"
#include "proxylib/soap/soap_message.h"
#include "servgate/producer_config.h"

extern "C" {

// The adapter's state when "adapter_test_period" is above 0 (default 60),
// else 0; "adapter_state" defaults to 0.
SoapMessage *PODA_createGetStateResponse(PODA *record,
                                         const SoapMessage *request);
SoapMessage *PODA_createGetMethodsResponse(PODA *record,
                                           const SoapMessage *request);
SoapMessage *PODA_createAllowedMethodsResponse(PODA *record,
                                               const SoapMessage *request);
SoapMessage *PODA_createGetProducerACLResponse(PODA *record,
                                               const SoapMessage *request);
// The service is the request's body value; its version is stripped.
SoapMessage *PODA_createGetServiceACLResponse(PODA *record,
                                              const SoapMessage *request);

// The lines of a field of the record's branch; null when the field cannot
// be read (READ_ACLS "cannot read acl").  A missing field is an empty list.
STACK_OF(OPENSSL_STRING) * readAcls(PODA *record, const char *field);
// One stored line as an answer's entry of the kind (0 consumer, 1 group,
// 2 secure); null for a line without a blank.
SoapMessageAce *parseAclLine(const char *line, int kind);
// Every entry of "acl", "gacl" and "sacl" in that order, or null
// (FORMAT_ACLS "cannot read acl", the producer's name as error data).
STACK_OF(SoapMessageAce) * formatAcls(PODA *record);

}  // extern "C"

#endif
