// Monitoring messages: a message type and a list of numbered string or
// integer parameters, DER-encoded (ASN1MonitorMessage of core/asn1_types.h)
// and sent as one datagram to the monitoring daemons' local sockets.  The
// message types, parameter numbers and the DER are what those daemons read,
// so they never change.
//
// This is the module's chief header: it also brings in the local socket
// helpers (core/unix_proto.h) and the listener socket table and local
// stations (core/mopo_config.h).
//
// Unlike the rest of the core library, every MM_ and MOPO_ operation
// returns 0 for success and -1 for failure (sockets: the descriptor or
// -1), with the reason queued under the MOPO library below.  A null
// message, a negative descriptor or a null required out-pointer is a bug in
// the caller and stops the program.
#ifndef KAVO_CORE_MONITORMESSAGE_H
#define KAVO_CORE_MONITORMESSAGE_H

#include <stddef.h>

#include <openssl/err.h>

#include "core/asn1_types.h"
#include "core/errlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ASN1MonitorMessage MonitorMessage;

// Message types.
enum {
  MSG_MonitorInfo = 1,        // state and statistics
  MSG_QueryNotification = 2,  // one served query (parameters 21 to 26)
  MSG_Alert = 3,              // an alert of the logging scheme (30 and 31)
  MSG_NetworkStats = 4
};

// Parameter numbers.
enum {
  PARAM_loadAverage = 2,
  PARAM_idlePercent = 3,
  PARAM_waitingConnections = 4,
  PARAM_diskFree = 5,
  PARAM_memTotal = 6,
  PARAM_memFree = 7,
  PARAM_swapTotal = 8,
  PARAM_swapFree = 9,
  PARAM_queryCount = 10,
  PARAM_unused = 11,
  PARAM_errorCount = 12,
  PARAM_webQueryCount = 13,
  PARAM_logQueryCount = 14,
  PARAM_keyID = 15,
  PARAM_senderIP = 16,
  PARAM_networkIn = 17,
  PARAM_networkOut = 18,
  PARAM_queryTime = 20,
  PARAM_queryConsumer = 21,
  PARAM_queryUserID = 22,
  PARAM_queryName = 23,
  PARAM_queryStartTime = 24,
  PARAM_queryEndTime = 25,
  PARAM_queryID = 26,
  PARAM_errorCode = 30,
  PARAM_errorString = 31,
  PARAM_versionlevel = 40,
  PARAM_notsendasyncmess = 41,
  PARAM_senderExtIP = 42,
  PARAM_senderIntIP = 43,
  // One number per producer state, 50 + position, at most 500 of them.
  PARAM_firstProducerStateParam = 50,
  // One number per certificate fingerprint, 550 + position.
  PARAM_firstCertFingerprintParam = 550
};

// ---- Error library MOPO ----

#define MOPO_F_MM_ADD_STRING 100
#define MOPO_F_MM_ADD_INTEGER 101
#define MOPO_F_MM_FIND_VARIABLE 102
#define MOPO_F_MM_GET_INTEGER 103
#define MOPO_F_MM_GET_STRING 104
#define MOPO_F_MM_ENCODE 105
#define MOPO_F_MOPO_LISTEN_UNIX 106
#define MOPO_F_MOPO_CONNECT_UNIX 107
#define MOPO_F_MM_GET_MESSAGE_TYPE 108
#define MOPO_F_DO_RECVFROM 109
#define MOPO_F_MOPO_GET_MONITORS 110
#define MOPO_F_MOPO_GET_LOCA_STATIONS 111
#define MOPO_F_MOPO_SEND_STREAM_MESSAGE 112
#define MOPO_F_MOPO_CONNECT_STREAM 113
#define MOPO_F_MOPO_CREATE_STREAM 114
#define MOPO_F_MOPO_SEND_DATA 115

#define MOPO_R_CANNOT_SET_VARIABLE_TYPE 100
#define MOPO_R_EMPTY_VARIABLE 101
#define MOPO_R_INTEGER_TOO_BIG 102
#define MOPO_R_INVALID_VARIABLE_TYPE 103
#define MOPO_R_VARIABLE_NOT_FOUND 104
#define MOPO_R_PATHNAME_TOO_LONG 105
#define MOPO_R_INVALID_MESSAGE 106
#define MOPO_R_RECEIVED_INVALID_ADDRESS 107
#define MOPO_R_MESSAGE_TOO_LONG 108
#define MOPO_R_RESOLVE_HOST_ERROR 109
#define MOPO_R_TCP_URI_MISSING_PORT 110
#define MOPO_R_PTHREAD_CREATE 111
#define MOPO_R_PTHREAD_MUTEX_LOCK 112
#define MOPO_R_QUEUE_IS_FULL 113

extern ERRLIB_LIBRARY MOPO_error_library;
void ERR_MOPO_error(int function, int reason, const char *file, int line);
void ERR_load_MOPO_strings(void);
void ERR_unload_MOPO_strings(void);

#define MOPOerr(f, r) ERR_MOPO_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

// ---- Messages ----

// A message of the type with no parameters; null on failure.
MonitorMessage *MM_new(int type);
// Frees the message and its parameters; null allowed.
void MM_free(MonitorMessage *message);
// MM_free as a free callback for lists of messages.
void MM_freeFunc(void *message);

// Appends a string parameter.  length 0 means bytes is a NUL-terminated
// text (so an empty text stores an empty value).
int MM_addString(MonitorMessage *message, int number,
                 const unsigned char *bytes, size_t length);
// Appends an integer parameter (32-bit signed).
int MM_addInteger(MonitorMessage *message, int number, int value);

int MM_getMessageType(const MonitorMessage *message, int *type);
// Number of parameters.
int MM_getParamCount(const MonitorMessage *message);
// The first parameter of the number.  A stored -1 cannot be read back
// ("integer too big"): the protocol reserves it.
int MM_getInteger(const MonitorMessage *message, int number, int *value);
// A new copy of the first parameter of the number with a NUL after it
// (freed with OPENSSL_free); *length does not count the NUL.  An empty
// value fails ("empty variable").
int MM_getString(const MonitorMessage *message, int number,
                 unsigned char **bytes, size_t *length);

// The DER in a new buffer of exactly *length bytes (OPENSSL_free).
int MM_encode(const MonitorMessage *message, unsigned char **der,
              size_t *length);
// The message of exactly the DER bytes (nothing may follow it), or null.
MonitorMessage *MM_decode(const unsigned char *bytes, size_t length);

// The English name of a parameter number ("Unknown" for numbers without
// one); with translate non-zero, its translation in the message catalogue.
// Static text.
const char *MOPO_getParamName(int number, int translate);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using MonitorMessagePtr = Ptr<MonitorMessage, MM_free>;
}  // namespace kavo
#endif

#include "core/mopo_config.h"
#include "core/unix_proto.h"

#endif
