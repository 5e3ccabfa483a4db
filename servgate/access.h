// What a consumer may ask of a producer, and how the producer's adapter is
// addressed: the query list, the user ACL, the group ACL through the
// directory and group-membership certificates, legacy multi-query requests,
// the seal permission, the names of the five meta-services, the schema and
// document downloads and the adapter query of a request.
//
// Checks answer 1 allowed, 0 refused, -1 when the check itself failed (the
// failure queued).  The record's ACLs are read under the record's mutex
// (then each ACL's own); directory look-ups and the group-certificate check
// (which takes the configuration's mutex) run with no record mutex held.
// Failures are queued under the PRODUCER library.
#ifndef KAVO_SERVGATE_ACCESS_H
#define KAVO_SERVGATE_ACCESS_H

#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/adapter.h"
#include "servgate/producer_config.h"

extern "C" {

// The group whose members may have their log entries sealed.
#define PODA_SUPERVISION_GROUP "specgroup-supervised"

// Names of the meta-services, after the producer's name and a ".".
#define PODA_META_GET_STATE "getState"
#define PODA_META_ALLOWED_METHODS "allowedMethods"
#define PODA_META_GET_PRODUCER_ACL "getProducerACL"
#define PODA_META_GET_METHODS "getMethods"
#define PODA_META_GET_SERVICE_ACL "getServiceACL"

// 1 when the query list holds the name (exact text), else 0.
int PODA_isSupportedQuery(PODA *record, const char *query);
// 1 when the user ACL allows the consumer the query; else 0 with
// IS_DIRECTLY_ALLOWED_QUERY "permission denied" ("consumer=" consumer
// ", query=" query).
int PODA_isDirectlyAllowedQuery(PODA *record, const char *query,
                                const char *consumer);
// 1 when one of the consumer's groups (directory order) is allowed the
// query by the group ACL and the membership in the first such group is
// proven by a group certificate; 0 when not; -1 when the directory or an
// ACL could not be asked.
int PODA_isGroupAllowedQuery(PODA *record, const char *query,
                             const char *consumer);
// 1 when the directory holds a group certificate proving that org belongs
// to group, else 0.
int PODA_verifyGroupRelationship(const char *org, const char *group);
// The direct answer when it is 1, else the group answer; an allowed query
// leaves the error queue empty.
int PODA_isAllowedQuery(PODA *record, const char *query, const char *consumer);
// 1 when the legacy request lists at least one query and the consumer may
// call every one of them, else 0.
int PODA_checkLegacyQuery(PODA *record, const char *consumer,
                          const SoapMessage *request);
// 1 when the seal ACL allows the consumer the query and the consumer is a
// proven member of the supervision group; 0 when not (no such group
// certificate in the directory included); -1 when the check failed.
int PODA_isSealAllowed(PODA *record, const char *query, const char *consumer);

// 1 when method is exactly the producer's name, "." and meta, else 0.
int PODA_isThisQueryName(PODA *record, const char *method, const char *meta);
int PODA_isGetStateName(PODA *record, const char *method);
int PODA_isAllowedMethodsName(PODA *record, const char *method);
int PODA_isGetProducerACLName(PODA *record, const char *method);
int PODA_isGetMethodsName(PODA *record, const char *method);
int PODA_isGetServiceACLName(PODA *record, const char *method);

// Sets the request's full URL (the schema URL for an empty file name, else
// a document "<producer's service>.xhtml" beside the schema) and performs
// the GET with the producer's adapter settings; 1 when an answer arrived
// (its status in the request), 0 on failure (MAKE_GET_REQUEST).
int PODA_makeGetRequest(PODA *record, GET_REQUEST *request);
// A new adapter query to the producer's adapter URL (timeout in seconds,
// negative: none), or null (PODA_INIT_ADAPTER_QUERY).
APOQ *PODA_initAdapterQuery(PODA *record, int timeout);

}  // extern "C"

#endif
