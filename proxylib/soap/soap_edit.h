// The few changes the proxies make to a SOAP message, made on its text:
// the acknowledgement of an asynchronous query, the rewritten consumer
// name, and the header markers that say a seal was applied.  The text is
// never re-serialised; everything outside the splice stays byte for byte.
//
// A splice goes where the reader met the element (same depth, same
// namespace, same qualified name), never at the first textual match: a
// name inside a comment, CDATA section, processing instruction, attribute
// value or under another namespace never takes it.  A text that cannot be
// scanned with certainty (document type declaration, unbalanced tags,
// undeclared prefixes, references inside namespace declarations) is refused.
// On failure the message's text and flags are left as they were.
#ifndef KAVO_PROXYLIB_SOAP_SOAP_EDIT_H
#define KAVO_PROXYLIB_SOAP_SOAP_EDIT_H

#include <stddef.h>

#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

// Offset of the first start tag of the qualified name outside comments,
// CDATA sections, processing instructions and attribute values; the length
// of the text when there is none or the text before it cannot be scanned.
// The text may be a fragment.  Both arguments are required.
size_t SOAPR_bytesBeforeBeginTag(const char *xml,
                                 const char *qualified_tag_name);

// Offset of the end tag that closes the element of that name, counting
// nested elements of the same name; inside is 1 when the text starts
// within the element, 0 when before its start tag.  The length of the text
// when there is none (an empty element has none).  Both texts are required.
size_t bytesBeforeEndTag(const char *xml, const char *qualified_tag_name,
                         int inside);

// The answer askgate gives at once to an asynchronous query: the request's
// text with "Response" appended to the body element's name, the legacy
// input element renamed to its echo, and an empty output element added at
// the end of the body element.  A new response, or null with
// CREATE_ASYNC_ACKNOWLEDGEMENT (soap-message library) queued.
SoapMessage *SOAPM_createAsyncAcknowledgement(const SoapMessage *request);

// Replaces the content of the consumer header element with the new name
// (XML's reserved characters written as entity references).  Only the text
// changes; `sender` keeps its value.  1, or 0 with REPLACE_CONSUMER queued.
int SOAPM_replaceConsumer(SoapMessage *message, const char *new_consumer);

// Inserts the XML fragment as it is immediately before the header element
// of that qualified name in the message's namespace.  1, or 0 with
// INSERT_XML_SEGMENT_BEFORE_TAG queued.
int insertXmlSegmentBeforeTag(SoapMessage *message, const char *segment,
                              const char *qualified_tag_name);

// Insert the user-seal or global-seal marker of the message's dialect and
// namespace before the user-id element and set `encryptedCert` or
// `encrypted`; a message whose flag is already set is left unchanged (1).
int SOAPM_setUserSealDone(SoapMessage *message);
int SOAPM_setGlobalSealDone(SoapMessage *message);

#ifdef __cplusplus
}
#endif

#endif
