// Complete SOAP messages (record and text together) that the proxies build
// themselves: meta-service answers, asynchronous-queue, log-only and state
// answers, the test and method-list queries sent to adapter servers, and
// faults.  Every text is one line from a fixed template of its dialect.
// Caller text values are written with XML's reserved characters as entity
// references; the items that the builders compose are placed as they are.
//
// Every builder takes the dialect (nonzero legacy, 0 newer) and the
// namespace URI that a newer-dialect text declares for the prefix tvn (the
// request's xmlns; null means SOAP_NS_TVN_1; ignored by legacy texts).  The
// record's xmlns points at the matching namespace constant (null when the
// URI is none of them).  Each returns a new message freed with SOAPM_free,
// or null with the failure queued.
#ifndef KAVO_PROXYLIB_SOAP_SOAP_BUILDER_H
#define KAVO_PROXYLIB_SOAP_SOAP_BUILDER_H

#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "core/dns_client.h"
#include "proxylib/security/groupcert.h"
#include "proxylib/soap/soap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

// One line of a producer's access list as an answer shows it.
typedef struct SoapMessageAce_st {
  char *client;  // organisation code, group name or other party
  char *query;   // the service the entry is about
  int type;      // party type: 0 consumer, 1 group, 2 secure
} SoapMessageAce;
DEFINE_STACK_OF(SoapMessageAce)

// Copies client and query; null with SOAP_MESSAGE_ACE_NEW "malloc
// failure" (or the failed copy's reason).
SoapMessageAce *SoapMessageAce_new(const char *client, const char *query,
                                   int type);
void SoapMessageAce_free(SoapMessageAce *ace);

// The party type's name in the dialect ("agency"/"consumer",
// "circle"/"group", "secrecy"/"secure", else "unrecognised"/"unknown").
const char *SOAPM_partyTypeName(int rpc_encoded, int type);

// Kinds of meta answer and the lists each takes.
#define SOAPM_META_LIST_PRODUCERS 0     // STACK_OF(PINFO)
#define SOAPM_META_LIST_CONSUMERS 1     // STACK_OF(PINFO)
#define SOAPM_META_LIST_GROUPS 2        // STACK_OF(GINFO)
#define SOAPM_META_GET_PRODUCER_DATA 3  // STACK_OF(X509)
#define SOAPM_META_GET_CONSUMER_DATA 4  // STACK_OF(X509)
#define SOAPM_META_GET_GROUP_DATA 5     // STACK_OF(PINFO)
#define SOAPM_META_GET_PRODUCER_ACL 6   // STACK_OF(SoapMessageAce)
#define SOAPM_META_GET_SERVICE_ACL 7    // STACK_OF(SoapMessageAce)
#define SOAPM_META_ALLOWED_METHODS 8    // STACK_OF(OPENSSL_STRING)
#define SOAPM_META_GET_METHODS 9        // STACK_OF(OPENSSL_STRING)

// The meta answer of a kind.  Kinds 0 to 5 carry no header and take null
// header values; kinds 6 to 9 require sender, receiver, user_id and
// query_id (issue may be null) and name the service receiver + "." + K.
// A kind outside 0 to 9 fails with CERATE_META_QUERY_RESPONSE_XML
// "internal error".
SoapMessage *createMetaQueryResponse(int rpc_encoded, const char *xmlns,
                                     int kind, const char *sender,
                                     const char *receiver, const char *user_id,
                                     const char *query_id, const char *issue,
                                     const OPENSSL_STACK *array_items);

SoapMessage *SOAPM_createListProducersResponse(int rpc_encoded,
                                               const char *xmlns,
                                               const STACK_OF(PINFO) * list);
SoapMessage *SOAPM_createListConsumersResponse(int rpc_encoded,
                                               const char *xmlns,
                                               const STACK_OF(PINFO) * list);
SoapMessage *SOAPM_createListGroupsResponse(int rpc_encoded, const char *xmlns,
                                            const STACK_OF(GINFO) * list);
SoapMessage *SOAPM_createGetProducerDataResponse(int rpc_encoded,
                                                 const char *xmlns,
                                                 const STACK_OF(X509) * list);
SoapMessage *SOAPM_createGetConsumerDataResponse(int rpc_encoded,
                                                 const char *xmlns,
                                                 const STACK_OF(X509) * list);
SoapMessage *SOAPM_createGetGroupDataResponse(int rpc_encoded,
                                              const char *xmlns,
                                              const STACK_OF(PINFO) * list);
SoapMessage *SOAPM_createGetProducerACLResponse(
    int rpc_encoded, const char *xmlns, const char *sender,
    const char *receiver, const char *user_id, const char *query_id,
    const char *issue, const STACK_OF(SoapMessageAce) * list);
SoapMessage *SOAPM_createGetServiceACLResponse(
    int rpc_encoded, const char *xmlns, const char *sender,
    const char *receiver, const char *user_id, const char *query_id,
    const char *issue, const STACK_OF(SoapMessageAce) * list);
SoapMessage *SOAPM_createAllowedMethodsResponse(
    int rpc_encoded, const char *xmlns, const char *sender,
    const char *receiver, const char *user_id, const char *query_id,
    const char *issue, const STACK_OF(OPENSSL_STRING) * list);
SoapMessage *SOAPM_createGetMethodsResponse(
    int rpc_encoded, const char *xmlns, const char *sender,
    const char *receiver, const char *user_id, const char *query_id,
    const char *issue, const STACK_OF(OPENSSL_STRING) * list);

// Answers of the asynchronous queue; value (may be null) goes only into
// the text.
SoapMessage *SOAPM_createAsyncNextResponse(int rpc_encoded, const char *xmlns,
                                           const char *value);
SoapMessage *SOAPM_createAsyncLastResponse(int rpc_encoded, const char *xmlns,
                                           const char *value);

// Sender, receiver, user_id and query_id are required; issue may be null.
SoapMessage *SOAPM_createLogOnlyResponse(int rpc_encoded, const char *xmlns,
                                         const char *sender,
                                         const char *receiver,
                                         const char *user_id,
                                         const char *query_id,
                                         const char *issue);
SoapMessage *SOAPM_createGetStateResponse(int rpc_encoded, const char *xmlns,
                                          const char *sender,
                                          const char *receiver,
                                          const char *user_id,
                                          const char *query_id,
                                          const char *issue, int state);

// The queries sent to adapter servers ("system.testSystem",
// "system.listMethods").
SoapMessage *SOAPM_createTestSystemRequest(int rpc_encoded, const char *xmlns);
SoapMessage *SOAPM_createListMethodsRequest(int rpc_encoded, const char *xmlns);

// A fault with copies of the four texts; code and string are required,
// actor and detail may be null (absent in the record, empty in the text).
SoapMessage *SOAPM_createFault(int rpc_encoded, const char *xmlns,
                               const char *fault_code, const char *fault_string,
                               const char *actor, const char *detail);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace kavo::soap {

// The text with &, < and > (and " when attribute) as entity references;
// control characters that XML cannot hold, bytes that are not UTF-8 and the
// characters U+FFFE, U+FFFF and surrogates become '?'.
std::string xml_escape(std::string_view text, bool attribute = false);

}  // namespace kavo::soap
#endif

#endif
