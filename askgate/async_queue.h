// The spool of asynchronous queries: one queue per producer under
// "var/spool/async" of the top directory, each a configuration-tree branch
// with its own semaphore lock.  askgate stores a query that its consumer
// marked asynchronous and acknowledges it at once; a sender outside the
// system replays the queue in order through "askgate --proc-async" and
// records its attempts here.
//
// Queue fields: count, first, sendcount, last, lastsuccesstime,
// lastsuccessid, lastsendresult; message n lives in messages/<n> with the
// fields id, received, removed, content-type, consumer, query, user and the
// body file "message".  Messages are first, first + 1, ..., first + count -
// 1.  Numbers are never reused: the next message is always first + count,
// even in an empty queue, so a sender never confuses a new message with one
// it already delivered.  A message is written into a temporary branch and
// moved to its number only when complete and on disk (files and directories
// synced), since the acknowledgement tells the consumer the query is safe.
// Files are 0660 and directories 0770 whatever the process umask.
//
// Results 1/0 (null, -1 for descriptors) with the reason queued under the
// ASYNC library.
#ifndef KAVO_ASKGATE_ASYNC_QUEUE_H
#define KAVO_ASKGATE_ASYNC_QUEUE_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <openssl/safestack.h>

#include "core/errlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ASQU_DEFAULT_DIR "/var/spool/async"

#define ASYNC_F_ADD_FIELD 100
#define ASYNC_F_ASQU_DELETEFIRSTMSG 101
#define ASYNC_F_ASQU_GETMSGBODY 102
#define ASYNC_F_ASQU_MSG_CREATEBODY 103
#define ASYNC_F_ASQU_MSG_NEW 104
#define ASYNC_F_ASQU_MSG_STORE 105
#define ASYNC_F_ASQU_NEW 106
#define ASYNC_F_ASQU_PRODUCERLIST 107
#define ASYNC_F_ASQU_USEPRODUCER 108
#define ASYNC_F_MALLOC_FAILURE 109
#define ASYNC_F_MSG_READ_INT 110
#define ASYNC_F_NULL_OBJ 111
#define ASYNC_F_NULL_RESULT 112
#define ASYNC_F_OPEN_CONF_FILE 113
#define ASYNC_F_STORE_FIELDS 114
#define ASYNC_F_WRITE_TIME 115
#define ASYNC_F_OPEN_FILE 116
#define ASYNC_F_LOCAL_READ_LOCK 117
#define ASYNC_F_QUEUE_READ_LOCK 118
#define ASYNC_F_QUEUE_WRITE_LOCK 119
#define ASYNC_F_CREATE_QUEUE_IF_NOT_EXIST 120
#define ASYNC_F_ASQU_GETMSGPROPERTIES 121
#define ASYNC_F_FINISH_MESSAGE_STORE 126
#define ASYNC_F_READCONF 127
#define ASYNC_F_STRINGSTOESCAPECODES 129
#define ASYNC_F_VALIDTOKENS 134
#define ASYNC_F_ASQU_LASTSUCCESS 135
#define ASYNC_F_ASQU_SENDRESULTPATH 136

#define ASYNC_R_BODY_ALREADY_CREATED 100
#define ASYNC_R_COULD_NOT_GET_CURRENT_PATH 101
#define ASYNC_R_FIRST_MESSAGE_NUMBER_MISMATCH 102
#define ASYNC_R_INVALID_FIELD_TYPE 103
#define ASYNC_R_INVALID_PRODUCER_SHORTNAME 104
#define ASYNC_R_MALLOC_FAILURE 105
#define ASYNC_R_MESSAGE_BODY_NOT_CREATED 106
#define ASYNC_R_NO_PRODUCER_IN_USE 107
#define ASYNC_R_NULL_ARGUMENT 108
#define ASYNC_R_NULL_IN_FIELD_LIST 109
#define ASYNC_R_NULL_MSG_PARAMETERS 110
#define ASYNC_R_NULL_OBJECT 111
#define ASYNC_R_NULL_PRODUCER_SHORTNAME 112
#define ASYNC_R_NULL_QUEUE 113
#define ASYNC_R_NULL_RESULT_POINTER 114
#define ASYNC_R_TIME_IS_BIGGER_THAN_SUPPORTED 115
#define ASYNC_R_UNITIALIZED_MSG_PARAMETERS 116
#define ASYNC_R_KTREE_DUP_FAILURE 117
#define ASYNC_R_KTREE_NEW_FAILED 118
#define ASYNC_R_UNITIALIZED_RESULT_PTR 119
#define ASYNC_R_READLOCK_FAILURE 120
#define ASYNC_R_WRITELOCK_FAILURE 121
#define ASYNC_R_WRITE_LOCK_REQUIRED_BUT_HAS_READ_LOCK 122
#define ASYNC_R_INCONSISTENT_QUEUE_STATE 123
#define ASYNC_R_KTREE_MOVEBRANCH_ERROR 131
#define ASYNC_R_KTREE_WRITEINT_ERROR 132
#define ASYNC_R_NO_MESSAGES 133
#define ASYNC_R_CANNOT_SYNC_MESSAGE 134

extern ERRLIB_LIBRARY ASYNC_error_library;
void ERR_ASYNC_error(int function, int reason, const char *file, int line);
void ERR_load_ASYNC_strings(void);
#define ASYNCerr(f, r) ERR_ASYNC_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

typedef struct AsyncQueue_st AsyncQueue;
typedef struct AsyncMessage_st AsyncMessage;

typedef struct {
  AsyncMessage **out;  // must point at a null slot
  AsyncQueue *queue;
  const char *id;
  time_t received;
  const char *content_type;
  const char *consumer;
  const char *user;
  const char *query;
} AsyncMessageParams;

typedef struct {
  char *id;
  long received;
  long removed;
  char *content_type;
  char *consumer;
  char *user;
  char *query;
} AsyncMessageProperties;

// Back-off settings, read from the configuration tree and clamped.
typedef struct {
  int64_t basedelay;
  int64_t maxdelay;
  int64_t maxsenders;
} AsyncConfig;

#define ASQU_DEFAULT_BASEDELAY 300
#define ASQU_DEFAULT_MAXDELAY 18000
#define ASQU_DEFAULT_MAXSENDERS 1000
// Clamps: a retry at least every second and at most every week; maxdelay
// never below basedelay.
#define ASQU_MIN_DELAY 1
#define ASQU_MAX_DELAY (7 * 86400)
#define ASQU_MAX_SENDERS 100000

typedef struct {
  long count;
  long first;
  long sendcount;
  long last;
} AsyncQueueState;

// Handle.  base null: the default directory under the top directory.
int ASQU_new(AsyncQueue **out, const char *base);
int ASQU_useProducer(AsyncQueue *queue, const char *short_name);
STACK_OF(OPENSSL_STRING) * ASQU_producerList(AsyncQueue *queue);
void ASQU_free(AsyncQueue **queue);
int ASQU_readLock(AsyncQueue *queue);
int ASQU_writeLock(AsyncQueue *queue);
int ASQU_unlock(AsyncQueue *queue);
int ASQU_readConfig(AsyncConfig *config);
// 0 when a field cannot be read or first and count name numbers that do
// not fit (an inconsistent queue).
int ASQU_getState(AsyncQueue *queue, AsyncQueueState *state);
long ASQU_nextSendTime(const AsyncQueueState *state, const AsyncConfig *config);

// Store side.
int ASQU_MSG_new(const AsyncMessageParams *params);
FILE *ASQU_MSG_createBody(AsyncMessage *message);
int ASQU_MSG_store(AsyncMessage *message);
// The number the message was stored under (-1 before).
long ASQU_MSG_number(const AsyncMessage *message);
void ASQU_MSG_free(AsyncMessage **message);

// Send side.
int ASQU_getMsgProperties(AsyncQueue *queue, long n,
                          AsyncMessageProperties *out);
void ASQU_freeMsgProperties(AsyncMessageProperties *properties);
int ASQU_getMsgBody(AsyncQueue *queue, long n);
int ASQU_countSend(AsyncQueue *queue);
int ASQU_resetSend(AsyncQueue *queue);
int ASQU_deleteFirstMsg(AsyncQueue *queue, long n, const char *id);
int ASQU_setRemoved(AsyncQueue *queue, long n, int clear);
// 1 with the time and id of the last delivery, 0 when there was none, -1
// when the queue cannot be read.
int ASQU_lastSuccess(AsyncQueue *queue, long *time, char **id);
char *ASQU_sendResultPath(AsyncQueue *queue);
int ASQU_openSendResult(AsyncQueue *queue, int flags);

// Single fields: of the queue ("count", "first", "sendcount", "last") and
// of message n (integers "received", "removed"; texts "id",
// "content-type", "consumer", "user", "query").
int ASQU_readQueueInt(AsyncQueue *queue, const char *field, long *value);
int ASQU_readMsgInt(AsyncQueue *queue, long n, const char *field, long *value);
char *ASQU_readMsgString(AsyncQueue *queue, long n, const char *field);

#ifdef __cplusplus
}
#endif

#endif
