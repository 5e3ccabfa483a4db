// askgate, the consumer-side proxy: run by the web server's CGI interface
// once per SOAP query a consumer's information system posts.  It answers
// the directory meta-services and the asynchronous-queue queries itself,
// writes logOnly queries to the secure query log, queues asynchronous
// queries, and carries every other query to the producer's security server
// and its answer back.  Exactly one answer or fault is printed; the exit
// status is 0 for an answer and 1 for a fault.
//
//   askgate                 one CGI request
//   askgate --proc-async    one stored asynchronous query, sent at once
//
// What an installation provides (paths under the top directory $KAVOTOP,
// default /usr/kavo; the configuration tree is $KAVOTOP/etc/kavo):
//
// Environment (CGI): REQUEST_METHOD (POST; unset means POST), CONTENT_TYPE
// (text/xml or multipart/related; unset means text/xml), CONTENT_LENGTH
// (the body is read up to it), HTTPS ("on" over TLS), LOCAL (set by the web
// server's configuration for loopback clients only), SSL_CLIENT_CERT or
// SSL_CLIENT_CERTIFICATE (the client's certificate in PEM).  Also KAVOTOP
// and KAVO_DNS_ZONE (the directory zone), which the web server must pass.
//
// Configuration tree:
//   proxy/consumers/producer_timeout            integer seconds (required)
//   proxy/consumers/max_request_size            integer bytes, default 32 MiB:
//                                               cap of a plain request body
//   proxy/logging/seal_local_active             integer (required), 0 or 1
//   proxy/logging/seal_local_cert               certificate, when active
//   proxy/consumers/consumers/<consumer>/peertype
//       "http" | "https" | "https noauth" (required: a consumer without it
//       is refused)
//   proxy/consumers/consumers/<consumer>/current_key
//       the consumer's private key, encrypted under the master password
//   proxy/consumers/consumers/<consumer>/https_certs/<SHA-1 text>
//       client certificates allowed for peertype "https", each stored (DER)
//       under its fingerprint "AB:CD:..." (upper-case hex joined by ':')
//   proxy/certs/current/consumer.<consumer>.cur (else
//   proxy/certs/new/consumer.<consumer>.cur)    the consumer's certificate
//   proxy/certs/current_ca, new_ca, old_ca      CA certificates
//   proxy/async/basedelay, maxdelay, maxsenders back-off of the outside
//                                               sender (clamped)
// Files and sockets:
//   master password in its shared-memory slot (ftok($KAVOTOP, 3000/3001))
//   var/run/kavo.chaind.socket                  the secure query log
//   var/session_cache/                          TLS session files (0700)
//   var/spool/async/<producer>/                 the asynchronous queues
//   var/log/                                    free-space check of the log
//   etc/vemo_activated                          turns the access check off
//       only when a regular file owned by root, not writable by group or
//       others
// The producer's security servers: the producer's A records in the
// directory, TCP port 5555; its certificate must carry the producer's name
// as dNSName and be issued by one of the CA certificates above.
#ifndef KAVO_ASKGATE_ASKGATE_H
#define KAVO_ASKGATE_ASKGATE_H

#include "askgate/consumer_context.h"
#include "proxylib/soap/soap_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ASKGATE_PROC_ASYNC_ARG "--proc-async"
#define ASKGATE_VEMO_FILE "/etc/vemo_activated"

#define ASKGATE_ASYNC_NEXT 1
#define ASKGATE_ASYNC_LAST 2

int askgate_main(int argc, char **argv);
int processQuery(int never_queue);
int processAsyncInfoWrapper(int mode, ConsumerContext *ctx);
SoapMessage *processAsyncNext(int mode, const SoapMessage *request);
SoapMessage *createGetConsumerDataResponse(const SoapMessage *request);
SoapMessage *createGetProducerDataResponse(const SoapMessage *request);
SoapMessage *createGetGroupDataResponse(const SoapMessage *request);
SoapMessage *createListConsumersResponse(int rpc_encoded, const char *xmlns);
SoapMessage *createListProducersResponse(int rpc_encoded, const char *xmlns);
SoapMessage *createListGroupsResponse(int rpc_encoded, const char *xmlns);
int isVemoActivated(void);

#ifdef __cplusplus
}
#endif

#endif
