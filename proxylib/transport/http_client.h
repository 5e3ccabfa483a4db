// The HTTP/1.1 client of every exchange with web servers outside the system
// (adapter queries, schema downloads, URI fetches, key posting).
//
// One request per connection ("Connection: close"), HTTP or HTTPS, driven by
// the caller: ghttp_process never blocks in asynchronous mode; between calls
// the caller polls ghttp_get_socket in the direction(s) that
// ghttp_wants_read_from_socket / ghttp_wants_write_to_socket name, with its
// own deadline.  Until the request is done or has failed at least one
// direction is always wanted, so a driver loop that waits on them cannot
// spin.  A call that returns "not done" has either made progress or found
// the socket not ready.
//
// The client owns the framing of its requests: it writes the request line,
// Host, Content-Length and "Connection: close" itself and refuses caller
// headers that would change them.  Answers are parsed strictly; bodies end
// by Content-Length, by chunked coding or by the close of the connection
// (over TLS only a close announced with close_notify ends such a body; a
// bare close is a cut and fails the answer).
//
// Failures are reported as ghttp_error (or -1) with a text in
// ghttp_get_error; nothing is left on the OpenSSL error queue, so that the
// caller's own entry is the one its fault names.
//
// A write to a peer that has gone fails the request; it raises no SIGPIPE.
#ifndef KAVO_PROXYLIB_TRANSPORT_HTTP_CLIENT_H
#define KAVO_PROXYLIB_TRANSPORT_HTTP_CLIENT_H

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ghttp_request_st ghttp_request;

// Request methods (the numbers callers pass).
typedef enum {
  ghttp_type_get = 0,
  ghttp_type_post = 3,
  ghttp_type_put = 4
} ghttp_type;

// ghttp_set_sync: 1 asynchronous (every caller), 0 blocking until done.
typedef enum { ghttp_sync = 0, ghttp_async = 1 } ghttp_sync_mode;

// Results of ghttp_process.
typedef enum {
  ghttp_error = -1,
  ghttp_not_done = 0,
  ghttp_done = 1
} ghttp_status;

// Where a request stands.  ghttp_proc_response (4): the answer's headers are
// complete and its body is being read.
typedef enum {
  ghttp_proc_none = 0,
  ghttp_proc_connect = 1,
  ghttp_proc_request = 2,
  ghttp_proc_response_hdrs = 3,
  ghttp_proc_response = 4,
  ghttp_proc_done = 5
} ghttp_proc;

typedef struct {
  ghttp_proc proc;
  long long bytes_read;   // body bytes received so far
  long long bytes_total;  // the announced Content-Length, or -1
} ghttp_current_status;

// Header names callers use.
extern const char http_hdr_Connection[];
extern const char http_hdr_Content_Type[];

// Body bytes held between flushes, unless the caller sets another cap.  A
// streamed answer flushes after every step and so never comes near it.
#define GHTTP_DEFAULT_BODY_LIMIT ((size_t)64 << 20)

// TLS 1.2 suites of connections to web servers; TLS 1.3 keeps its defaults.
#define GHTTP_TLS12_CIPHERS                                \
  "DHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:" \
  "ECDHE-RSA-AES128-GCM-SHA256"

// A new request (GET, asynchronous, no URI yet), or null.
ghttp_request *ghttp_request_new(void);
// Closes the connection and frees the request; null is ignored.
void ghttp_request_destroy(ghttp_request *request);

// An absolute "http://" or "https://" URI: host (name, IPv4 or [IPv6]),
// optional port, optional path and query (the fragment is dropped).  No user
// part, no blanks or control characters.  0, or -1 for a URI it cannot take.
int ghttp_set_uri(ghttp_request *request, const char *uri);
// 0, or -1 for a method other than GET, POST, PUT.
int ghttp_set_type(ghttp_request *request, ghttp_type type);
// 0, or -1 for an unknown mode.
int ghttp_set_sync(ghttp_request *request, ghttp_sync_mode mode);

// Sets a request header, replacing an earlier value of the same name (case
// does not matter).  Refused (-1, request unchanged): a name that is not an
// HTTP token, a value with CR, LF or another control character but tab, and
// the headers the client writes itself or that no request to a web server
// may carry (Content-Length, Transfer-Encoding, Host, hop-by-hop headers,
// Expect, Proxy-*, Status, Location).  "Connection: close" is accepted and
// changes nothing: every request is sent with it.  0 on success.
int ghttp_set_header(ghttp_request *request, const char *name,
                     const char *value);

// The body: len bytes at body, not copied (they must stay valid until the
// request is destroyed).  0, or -1 after ghttp_prepare.
int ghttp_set_body(ghttp_request *request, const char *body, size_t len);
// The body: the next len bytes of file from its position when the request
// is sent, read in pieces; a file that ends sooner fails the request.  The
// file stays the caller's.  0, or -1.
int ghttp_set_body_file(ghttp_request *request, FILE *file, size_t len);
// HTTPS URIs use this client context (certificate, key, certificate check);
// the request holds a reference.  Each connection is limited to TLS 1.2 and
// 1.3 with GHTTP_TLS12_CIPHERS.  0, or -1.
int ghttp_set_ssl_ctx(ghttp_request *request, SSL_CTX *ctx);
// Caps the body bytes held between flushes (default
// GHTTP_DEFAULT_BODY_LIMIT); an answer past it fails.  0, or -1 for 0.
int ghttp_set_body_limit(ghttp_request *request, size_t limit);

// Where the request may connect.  Every address that the host's look-up
// yields (or the address given as host) is passed to check before any
// connection is made; one refused address (check returns 0) fails the
// request ("address of HOST not allowed") without connecting anywhere.
// Only the checked addresses are connected to: the host is looked up once,
// so a name that answers otherwise on a second look-up cannot move the
// connection.  0, or -1 after ghttp_prepare.
typedef int (*ghttp_address_check)(const struct sockaddr *address, void *arg);
int ghttp_set_address_check(ghttp_request *request, ghttp_address_check check,
                            void *arg);

// Builds the request and starts on its way: a host given as an address is
// connected to at once; a host name is first looked up in the background,
// and the caller waits for the look-up like for the socket (see
// ghttp_get_socket), so its deadline and wake-up hold during the look-up
// too.  A name that cannot be resolved fails the request in ghttp_process
// ("cannot resolve HOST: REASON").  0, or -1 with the reason in
// ghttp_get_error.  Once only.
int ghttp_prepare(ghttp_request *request);

// Moves the request on as far as the socket allows.  ghttp_done once the
// whole answer is in; ghttp_not_done; ghttp_error with ghttp_get_error.
// When it returns ghttp_done it flushes the response buffer (see below):
// the body is what arrived since the last flush, all of it for a caller
// that never flushes.  Calls after that return ghttp_done with an empty
// body.
ghttp_status ghttp_process(ghttp_request *request);

// The descriptor to wait on: while the host name is looked up, one that
// turns readable when the look-up ends; then the connection's socket.  -1
// when there is none (before prepare, after the end).  It changes while
// connecting (look-up, next address): ask again before every wait.
int ghttp_get_socket(ghttp_request *request);
// Non-zero when the next ghttp_process needs the socket readable/writable.
int ghttp_wants_read_from_socket(ghttp_request *request);
int ghttp_wants_write_to_socket(ghttp_request *request);

ghttp_current_status ghttp_get_status(ghttp_request *request);

// Makes the body bytes received since the last flush the body, so that the
// body then holds only the newest part of a streamed answer.
void ghttp_flush_response_buffer(ghttp_request *request);

// The answer's status code (0 before it arrived) and reason phrase (null
// before).
int ghttp_status_code(ghttp_request *request);
const char *ghttp_reason_phrase(ghttp_request *request);
// The first value of the answer header name (case does not matter), once
// the headers are complete; null otherwise.  The request owns it.
const char *ghttp_get_header(ghttp_request *request, const char *name);
// The body (see ghttp_flush_response_buffer); never null, NUL-terminated
// after its length.  Valid until the next call on the request.
const char *ghttp_get_body(ghttp_request *request);
size_t ghttp_get_body_len(ghttp_request *request);
// The text of the last failure, or null.
const char *ghttp_get_error(ghttp_request *request);

// Hands the answer parser the next bytes of an answer as if they had been
// read from the connection (len 0: the server closed it), so that tests
// and fuzzers reach the parser without a server.  Only for a request that
// was never prepared: it then stands where a sent request waits for its
// answer, and takes its answer only from here.  Results as ghttp_process.
ghttp_status ghttp_feed_answer(ghttp_request *request, const char *bytes,
                               size_t len);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using HttpRequestPtr = Ptr<ghttp_request, ghttp_request_destroy>;
}  // namespace kavo
#endif

#endif
