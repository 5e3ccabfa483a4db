// The SOAP reader: one forward pass of libxml2's SAX parser over a SOAP
// message that fills a SoapMessage and decides whether the text is an
// acceptable envelope of one of the two dialects.  No document tree is
// built, so messages of several megabytes are read in place, at a cost
// linear in their size.
#ifndef KAVO_PROXYLIB_SOAP_SOAP_READER_H
#define KAVO_PROXYLIB_SOAP_SOAP_READER_H

#include <stddef.h>

#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader_err.h"

#ifdef __cplusplus
extern "C" {
#endif

// Elements the reader keeps track of, one bit each.
#define SOAPR_TAG_ENVELOPE 0x1
#define SOAPR_TAG_HEADER 0x2
#define SOAPR_TAG_BODY 0x4
#define SOAPR_TAG_CONSUMER 0x8
#define SOAPR_TAG_PRODUCER 0x10
#define SOAPR_TAG_CLERK 0x20
#define SOAPR_TAG_USER_ID 0x40
#define SOAPR_TAG_ID 0x80
#define SOAPR_TAG_SERVICE 0x100
#define SOAPR_TAG_ISSUE 0x200
#define SOAPR_TAG_ASYNC 0x400
#define SOAPR_TAG_ENCRYPT 0x800
#define SOAPR_TAG_ENCRYPTED 0x1000
#define SOAPR_TAG_ENCRYPT_CERT 0x2000
#define SOAPR_TAG_ENCRYPTED_CERT 0x4000
#define SOAPR_TAG_FAULT 0x8000
#define SOAPR_TAG_FAULTCODE 0x10000
#define SOAPR_TAG_FAULTACTOR 0x20000
#define SOAPR_TAG_FAULTSTRING 0x40000
#define SOAPR_TAG_DETAIL 0x80000
#define SOAPR_TAG_ENCODE 0x100000

// The most attributes one element may carry, namespace declarations
// included, and the most namespace declarations that may be in scope at
// one element (its own and its ancestors').  A text over either is refused
// before libxml2 reads it: libxml2 compares each attribute of an element
// with all the earlier ones, and looks the prefix of every element and
// attribute up among the declarations in scope.  At these limits an
// element of attributes costs at most a few times the CPU per byte of an
// ordinary message (the figures are in the README); toolkits write a few
// dozen of each, and database rows one attribute per column.
#define SOAPR_MAX_ATTRIBUTES 256
#define SOAPR_MAX_NAMESPACES_IN_SCOPE 128

// libxml2 looks the namespace of every element and prefixed attribute up
// among the declarations in scope, one comparison each: short names under
// many declarations cost several times the CPU of an ordinary message of
// the same size.  The pass before libxml2 charges each element and
// prefixed attribute the declarations in scope at it, and refuses a text
// charged more than this many per byte.  An ordinary SOAP message, a root
// that declares every namespace of a schema among them, is charged a few
// per byte.
#define SOAPR_MAX_LOOKUP_COST_PER_BYTE 16

// Parses the bytes (need not be NUL-terminated; data must not be null).
// Null on failure, with the reasons on the error queue and nothing left
// allocated.
SoapMessage *SOAPR_createFromXml(const char *xml_data, size_t size);

// The element's name in the dialect (nonzero: legacy); "unknown tag" for a
// value that is not one of the bits above.
const char *SOAPR_tagName(int rpc_encoded, unsigned int tag);

// The Content-Type value of the message's bytes as this reader reads them:
// text/xml with the encoding of the XML declaration, or UTF-8 when it
// declares none, as the charset (upper case, in double quotes).  Freed with
// OPENSSL_free; null when out of memory.
char *SOAPR_contentType(const char *xml_data, size_t size);

// A copy of the bytes with the hexadecimal references of the eight
// accented letters (U+00C4, U+00D5, U+00D6, U+00DC, U+00E4, U+00F5,
// U+00F6, U+00FC) replaced by their UTF-8 form; never longer than the
// input.  NUL-terminated, freed with OPENSSL_free; null when out of memory.
char *SOAPR_decodeCharRefs(const char *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
