// The adapter client: how a producer's adapter server is reached (APO) and
// the queries sent to it (APOQ), plus file downloads from adapters.
//
// APO holds the protocol of one adapter (plain HTTP, HTTPS with the
// adapter's certificate checked against a configured list, or HTTPS
// without a check), the security server's client certificate and key and a
// ready TLS context.  It is shared by reference count: every query holds a
// reference, so settings replaced by a reload live until their last query
// ends.  All fields are read-only after creation.
//
// Requests run asynchronously in the HTTP client (http_client.h), driven by
// a poll loop on its socket here, bounded by an overall deadline (seconds
// of UTIL_monotonicTime) and a limit per single wait.  A query may also be
// given a wake-up descriptor (bio_dlsocket.h): when it turns readable the
// query ends at once, deadline or not.
//
// Failures are queued under the PROXYLIB library (proxylib/proxylib_err.h);
// results are 1/0, null, or -1 where stated.
#ifndef KAVO_PROXYLIB_TRANSPORT_ADAPTER_H
#define KAVO_PROXYLIB_TRANSPORT_ADAPTER_H

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "core/httphc.h"
#include "core/ktree.h"
#include "core/tree_paths.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/http_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// Protocol types ("peertype" of the producer).
#define APO_PROTOCOL_HTTP 0
#define APO_PROTOCOL_HTTPS 1
#define APO_PROTOCOL_HTTPS_NOAUTH 2

// Where a producer's settings lie in the configuration tree.
#define APO_PRODUCERS_BRANCH TREEPATH_PRODUCERS
// The security server's TLS client identity towards adapters; the key is
// stored encrypted under the master password.
#define APO_CLIENT_CERT_FIELD "proxy/intcert"
#define APO_CLIENT_KEY_FIELD TREEPATH_ADAPTER_CLIENT_KEY

// Largest answer read whole (simple SOAP answers); streamed answers pass
// in bounded pieces and have no total limit.
#define APO_SIMPLE_RESPONSE_LIMIT ((size_t)64 << 20)

typedef struct APO_st APO;
typedef struct APOQ_st APOQ;

// ---- adapter settings ----

// New settings for the producer's adapter, read from the configuration
// tree at config_root; one reference.  unused is ignored.  Null with the
// failure queued.
APO *APO_new(const char *config_root, const char *producer, void *unused);

// Reads the protocol and, for HTTPS, the client identity and trusted
// certificates into apo (see APO_new).  1 or 0.  Loading "https noauth"
// logs a warning: such an adapter is reached without any check of its
// certificate.
int APO_readConfiguration(APO *apo, const char *producer,
                          const char *config_root);

// The HTTPS part of the reading, tree at its root and read-locked: the
// client key and certificate, the trusted adapter certificates and the TLS
// context with the check of the protocol type.  Leaves the tree at its
// root.  1 or 0.
int APO_readHTTPSParameters(APO *apo, const char *producer, KTree *tree);

// Certificate checks of adapter TLS contexts (callbacks of
// SSL_CTX_set_cert_verify_callback).  APO_verifyAdapterCert accepts only a
// certificate equal to one of the trusted list, stored as ex-data 0 of the
// context (else verify error 27, certificate not trusted; 2 when the
// connection, context, list or certificate cannot be found).
// APO_acceptAnyCert accepts every certificate.
int APO_verifyAdapterCert(X509_STORE_CTX *store, void *unused);
int APO_acceptAnyCert(X509_STORE_CTX *store, void *unused);

int APO_getProtocolType(const APO *apo);
void APO_setProtocolType(APO *apo, int type);
// The adapter TLS context (null for plain HTTP), borrowed.
SSL_CTX *APO_peekSSLContext(const APO *apo);

// Adds a reference; returns apo, or null for null or a failed mutex.
APO *APO_ref(APO *apo);
// Drops a reference; the last frees everything.  Null is ignored.
void APO_free(APO *apo);

// ---- driving requests ----

// A new asynchronous request for url with the method (ghttp_type_get,
// _post, _put) and the adapter's TLS context where it has one.  Null with
// APO_PREPARE_REQUEST "cannot prepare http request".
ghttp_request *APO_prepareRequest(APO *apo, const char *url, int method);

// Sets the pairs of the collection on the request, in order, except those
// that must not reach an adapter (HTTPHC_isForwardable), those that change
// how the body is read (HTTPHC_isBodyHeader: the body's own type is set
// from what was verified) and those the client refuses; the collection may
// come from a remote security server.  Null hc sets nothing.
void addHTTPHeaders(ghttp_request *request, const HTTPHC *hc);

// 1 when the answer's Content-Type is text/xml; else 0 with
// APO_CHECK_CONTENT_TYPE "content type missing" or APO_MAKE_REQUEST
// "invalid content type from datastore" (the value in the error data).
int APO_checkContentType(ghttp_request *request);

// Waits until the request's socket is ready in the direction it wants, at
// most seconds (negative: no limit), or until wake_fd (-1: none) turns
// readable.  1 when ready (or nothing is wanted); 0 with APO_DO_SELECT
// "operation timed out", the system error for "select", or, when woken,
// "select" with ECANCELED.
int APO_doSelect(ghttp_request *request, int seconds);
int APO_doSelectWakeup(ghttp_request *request, int seconds, int wake_fd);

// Drives the request until it is done (or, with stop_at_headers, until
// its answer's headers are in).  deadline: seconds of UTIL_monotonicTime,
// in force when deadline_in_force; wait_limit >= 0 bounds each single
// wait.  1, or 0 with APO_PROCESS_REQUEST_IMPL "request to datastore
// failed" (the client's text in the error data) or "operation timed out",
// or a failed wait.
int ghttp_process_async_request_impl(ghttp_request *request, int64_t deadline,
                                     int deadline_in_force, int stop_at_headers,
                                     int wait_limit, int wake_fd);
int ghttp_process_async_request(ghttp_request *request, int64_t deadline,
                                int deadline_in_force);

// ---- queries ----

// A POST query to url with a deadline timeout seconds from now (a
// negative timeout: none) and no wait limit; producer (may be null) names
// the alert's own party.  Takes a reference to apo.  Null with APOQ_new
// and the failure.
APOQ *APOQ_new(APO *apo, const char *url, int timeout, const char *producer);
// Deadline = now + timeout (negative: not in force); wait_limit bounds
// each single wait (negative: no bound).
void APOQ_setTimeouts(APOQ *query, int timeout, int wait_limit);
// Every wait of the query also ends, failing it, when wake_fd (-1: none)
// turns readable.  The descriptor stays the caller's.
void APOQ_setWakeup(APOQ *query, int wake_fd);
// Ends the connection and drops the APO reference; null is ignored.
void APOQ_free(APOQ *query);

// Prepares the POST of the message's XML text with the headers of hc (may
// be null) and the SOAP headers.  1 or 0.
int APOQ_sendSimpleRequest(APOQ *query, const SoapMessage *message,
                           const HTTPHC *hc);
// Prepares the POST of a query file (a Content-Type header block, an empty
// line, the MIME body) with the headers of hc (may be null).  The file
// stays open and the caller's until the query is freed.  1 or 0.
int APOQ_sendMultipartRequest(APOQ *query, FILE *file, const HTTPHC *hc);
// The Content-Type value of a query file's header block, read from the
// file's position up to and including the empty line; new text, or null
// (queued) for a header block that is not one Content-Type field (a
// MIME-Version field aside).
char *APO_readQueryFileType(FILE *file);

// Reads the whole answer (at most APO_SIMPLE_RESPONSE_LIMIT bytes) and
// parses it as a SOAP message.  A Content-Type other than text/xml is
// logged as an alert, naming the producer when alert is set.  Null on
// failure.
SoapMessage *APOQ_readSimpleResponse(APOQ *query, int alert);
// Waits for the answer's headers; its Content-Type, owned by the query, or
// null (APOQ_GET_MIME_CONTENT_TYPE "content type missing").
const char *APOQ_getMimeContentType(APOQ *query);
// Fills buffer with the next body bytes: size of them unless the answer
// ends first; 0 at the end, -1 on failure.  size must not exceed INT_MAX.
int APOQ_readChunk(APOQ *query, char *buffer, size_t size);

// One whole exchange: APOQ_new (the request's receiver as producer),
// APOQ_sendSimpleRequest without extra headers, APOQ_readSimpleResponse.
SoapMessage *APO_makeSimpleQuery(APO *apo, const char *url,
                                 const SoapMessage *request, int timeout,
                                 int alert);

// ---- file downloads ----

// One download of a schema or document file.  full_url is set by the
// caller (an OPENSSL_malloc'ed string that get_request_free frees).
typedef struct GET_REQUEST_st {
  const char *file_name;  // the caller's
  char *full_url;
  int timeout;  // seconds; negative: no deadline
  int status;   // 500 until an answer arrives
  char *reason_phrase;
  char *data;  // "Content-type: <type>\r\n\r\n" and the body (status 200)
  size_t data_len;
  int wake_fd;  // ends the download at once when readable; -1: none
} GET_REQUEST;

void get_request_init(GET_REQUEST *request, const char *file_name, int timeout);
void get_request_free(GET_REQUEST *request);

// GETs full_url.  1 when an answer arrived, whatever its status (a status
// other than 200 is stored with its reason phrase); 0 otherwise.
int APO_makeGetRequest(APO *apo, GET_REQUEST *request);

// ---- file uploads
// ------------------------------------------------------------

// Longest URL an upload is sent to, after the file name is put in.
#define APO_UPLOAD_URL_MAX 1024

// Uploads the file at path to the URL made from url_template (see
// APO_expandFileTemplate; an "https" URL without a port gets ":443"):
// method ghttp_type_put sends the file as the body, ghttp_type_post as
// the field "fail" of a multipart/form-data form.  The file is streamed,
// never held whole.  There is no overall deadline; each wait lasts at most
// 120 seconds, and ends the upload when wake_fd (-1: none) turns readable.
// 0 when the server answered with a status 200-299, else -1 (APO_SEND_FILE
// "uploading file failed" with the client's text and "HTTP reply: <status>
// <reason>" in the error data, or an earlier failure).
int APO_sendFile(APO *apo, const char *url_template, int method,
                 const char *path);
int APO_sendFileWakeup(APO *apo, const char *url_template, int method,
                       const char *path, int wake_fd);

// url_template with every "%f" replaced by the upload's file name: this
// host's name, "-", the file's modification time (local, "%Y%m%d-%H%M%S"),
// "-<seconds>-<microseconds>" of the current time and, when compressed is
// set, ".gz".  An OPENSSL_malloc'ed string of at most APO_UPLOAD_URL_MAX
// characters, or null with CREATE_URL "calculated url too long" or
// FILE_PREFIX "cannot get hostname" / "prefix buffer too short".
char *APO_expandFileTemplate(const char *url_template,
                             const struct stat *status, int compressed);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using ApoPtr = Ptr<APO, APO_free>;
using ApoqPtr = Ptr<APOQ, APOQ_free>;
}  // namespace kavo
#endif

#endif
