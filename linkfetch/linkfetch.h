// linkfetch: a CGI program (GET only) that lets a consumer's information
// system download a schema or document, either straight from a URI or
// from a producer's security server over the inter-proxy link.
//
//   GET ...?uri=<URI>                         the URI itself (http, https)
//   GET ...?producer=<name>[&filename=<name>] the producer's file
//
// Values are used as they stand (no percent-decoding).  The caller is
// checked like askgate's callers: a consumer of this security server must
// admit it by its peertype (HTTPS or LOCAL from the web server, the client
// certificate for "https"); the consumer that recognised the caller's
// certificate is used before those that admit anyone.
//
// URI mode fetches only http and https URLs whose host resolves to no
// address of this machine, loopback, link-local or unspecified range (an
// IPv4-mapped IPv6 address counts as the IPv4 address it carries).  The
// host is looked up once, and the connection goes only to the addresses
// that were checked.
//
// Configuration tree ($KAVOTOP/etc/kavo):
//   proxy/consumers/consumers/<consumer>/...     as for askgate
//   proxy/consumers/linkfetch_timeout   seconds of a URI download
//                                       (default 120)
// Output: a CGI answer on standard output.  Exit status 0 when a file or
// the producer's error status was written, 1 otherwise.
#ifndef KAVO_LINKFETCH_LINKFETCH_H
#define KAVO_LINKFETCH_LINKFETCH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LINKFETCH_DEFAULT_TIMEOUT 120
#define LINKFETCH_TIMEOUT_KEY "proxy/consumers/linkfetch_timeout"
#define LINKFETCH_DEFAULT_CONTENT_TYPE "application/octet-stream"

// Writes all bytes to standard output: 0, or -1 (logged).
int writeBody(const char *bytes, size_t len);
// The error page; returns the exit status 1.
int reportError(int status, const char *text);
// 1 when uri may be fetched: http or https, and a host that resolves only
// to addresses outside this machine and its loopback, link-local and
// unspecified ranges.
int LINKFETCH_uriAllowed(const char *uri);
// The host of an http or https URI (an IPv6 address without its
// brackets) as new text (OPENSSL_free), or null when there is none.
char *LINKFETCH_uriHost(const char *uri);

int linkfetch_main(void);

#ifdef __cplusplus
}
#endif

#endif
