// The SOAP message record: header fields of either dialect, the kind of
// message, what the body said, fault fields, seal markers and the XML text.
// The XML text is the message; nothing rebuilds it from the fields.  Also
// the soap-message error library (the reader's is in soap_reader.h).
#ifndef KAVO_PROXYLIB_SOAP_SOAP_MESSAGE_H
#define KAVO_PROXYLIB_SOAP_SOAP_MESSAGE_H

#include <stddef.h>
#include <stdio.h>

#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "proxylib/soap/soap_message_err.h"

#ifdef __cplusplus
extern "C" {
#endif

// Namespaces of the two header dialects.  Their hosts are build-time
// settings (see soap.cmake) and must be the same in every program.
extern const char SOAP_NS_KAVO[];   // legacy dialect, prefix kavo:
extern const char SOAP_NS_TVN_1[];  // newer dialect, first and default
extern const char SOAP_NS_TVN_2[];
extern const char SOAP_NS_TVN_3[];

// The fixed namespaces of SOAP 1.1 and XML Schema.
#define SOAP_NS_ENVELOPE "http://schemas.xmlsoap.org/soap/envelope/"
#define SOAP_NS_ENCODING "http://schemas.xmlsoap.org/soap/encoding/"
#define SOAP_NS_XSD "http://www.w3.org/2001/XMLSchema"
#define SOAP_NS_XSI "http://www.w3.org/2001/XMLSchema-instance"

// Values of `type`.
#define SOAPM_TYPE_UNKNOWN 0
#define SOAPM_TYPE_REQUEST 1
#define SOAPM_TYPE_RESPONSE 2
#define SOAPM_TYPE_FAULT 3

// Every text is NUL-terminated, allocated with OPENSSL_malloc and owned by
// the record, except `xmlns`.  A field that the message does not carry is
// null, not an empty string.
typedef struct SoapMessage_st {
  char *sender;          // consumer organisation code
  char *receiver;        // producer name
  char *user_id;         // identity code of the person behind the query
  char *query_id;        // query identifier
  char *query_name;      // producer "." method [".v" digits], or a meta-service
  char *issue;           // case or file reference
  int async;             // 1 when the async header said so
  char *encode;          // encoding wanted for the answer
  int encrypt;           // seal wanted
  int encrypted;         // the global seal was applied
  int encryptedCert;     // the user seal was applied
  X509 *user_seal_cert;  // certificate for the user seal
  char *body_qname;      // qualified name of the body element as written
  char *value;           // text of the input or output element, plain values
  // Items of an array body.  The items of a message read from a text lie
  // in one block that the record owns and frees with itself: copy an item
  // to keep it longer, and never free one alone.  Items a caller pushes
  // are its own allocations, freed one by one with the record.
  STACK_OF(OPENSSL_STRING) * string_array;
  char *faultcode;
  char *faultstring;
  char *faultactor;
  char *detail;
  int type;         // SOAPM_TYPE_*
  int rpc_encoded;  // 1 legacy dialect, 0 newer
  // Qualified names, as written in `xml`, of the element carrying the user
  // id (seal markers go in front of it) and of the consumer element.
  char *user_id_tag_with_prefix;
  char *consumer_tag_with_prefix;
  int request_requires_output_request;  // the answer must echo the input
  int response_contains_input_request;  // the answer echoes the input
  const char *xmlns;  // one of the SOAP_NS_KAVO / SOAP_NS_TVN_* constants
  char *xml;          // the message's XML text
} SoapMessage;

// A new empty record of the dialect (nonzero: legacy); null on failure.
// Records come only from here (directly or through the reader and the
// builders): the record carries storage of its own behind these fields.
SoapMessage *SOAPM_new(int rpc_encoded);
// Frees the record and everything it owns; null does nothing.
void SOAPM_free(SoapMessage *message);

// Parses the bytes (not necessarily NUL-terminated) into a record; null
// with the reasons queued when the text is not an acceptable message.  A
// message must be in UTF-8, US-ASCII or ISO-8859-1..15 (declared, or UTF-8
// by default); any other declared encoding is refused before parsing.
SoapMessage *SOAPM_newFromXml(const char *data, size_t size);

int SOAPM_isRequest(const SoapMessage *message);
int SOAPM_isResponse(const SoapMessage *message);
int SOAPM_isFault(const SoapMessage *message);
int SOAPM_isRpcEncoded(const SoapMessage *message);
int SOAPM_hasEncode(const SoapMessage *message);

// The number of leading characters of `query_name` that name the producer,
// the "." and the method, without a version suffix.
size_t SOAPM_queryNameWithoutVersionLength(const SoapMessage *message);
// 1 for a request of a service whose method begins with "legacy".
int SOAPM_isLegacyRequest(const SoapMessage *request);

// Replaces each header field whose argument is not null with a copy of it;
// 0 at the first failed copy (that field is then absent).
int SOAPM_setHeaderFields(SoapMessage *message, const char *sender,
                          const char *receiver, const char *user_id,
                          const char *query_id, const char *query_name,
                          const char *issue);

// 1 when the response may be delivered as the answer to the request.
int SOAPM_checkConsistency(const SoapMessage *request,
                           const SoapMessage *response);

// Prints the record for diagnosis.
void SOAPM_dump(FILE *out, const SoapMessage *message);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using SoapPtr = Ptr<SoapMessage, SOAPM_free>;
}  // namespace kavo

// For the reader, which fills the record.
namespace kavo::soapm {

// Gives the record the block that holds the items of its array body, as
// NUL-terminated texts one after another in the first size bytes, and
// appends them to string_array (which must exist) in order; count, the
// number of texts, sizes the list up front.  A message of many items so
// costs one allocation and one free, not one per item.  The record takes
// the block in every case (a record holds at most one); false when the
// list cannot grow.
bool adopt_item_block(SoapMessage *message, char *block, size_t size,
                      size_t count);

}  // namespace kavo::soapm
#endif

#endif
