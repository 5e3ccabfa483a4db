// The deadline socket filter: an OpenSSL filter BIO that sits on top of a
// non-blocking socket (or on a TLS BIO over one) and turns every read and
// write into a complete transfer of exactly the bytes asked for, bounded by
// an overall deadline, a time-out per operation, a cancel callback polled on
// every pass and a wake-up descriptor that ends any wait at once.
//
// Also the clock of every deadline in the system: whole seconds of the
// monotonic clock, so wall-clock changes move nothing.
#ifndef KAVO_PROXYLIB_TRANSPORT_BIO_DLSOCKET_H
#define KAVO_PROXYLIB_TRANSPORT_BIO_DLSOCKET_H

#include <openssl/bio.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// OpenSSL's filter bit with our number 21.
#define BIO_TYPE_DLSOCKET (21 | BIO_TYPE_FILTER)

// Control codes of the filter (BIO_ctrl).  Each returns 1.
// long larg: seconds from now; the deadline for the whole conversation.
#define BIO_C_SET_DLSOCKET_DEADLINE 200
// long larg: seconds; the limit of one read or write call.
#define BIO_C_SET_DLSOCKET_TIMEOUT 201
// parg: a DLSOCKET_CANCEL_CB, or null to remove it.
#define BIO_C_SET_DLSOCKET_CANCEL 202
// long larg: a descriptor that every wait also polls for readability, or -1
// to remove it.  The descriptor stays the caller's.
#define BIO_C_SET_DLSOCKET_WAKEUP 203
// parg: a DLSOCKET_SPAN.  One read operation, under the same limits as
// BIO_read, that waits for at least span->min bytes and also takes, up to
// span->max, whatever the chain already holds beyond them: a framed reader
// gathers the next header with the data it needs, without ever waiting for
// bytes the peer may not send.  Returns the bytes read (min..max), 0 for an
// empty request, -1 with the failure queued.
#define BIO_C_DLSOCKET_READ_SPAN 204

// parg: a DLSOCKET_VEC.  Writes every byte of the buffers, in order, as one
// write operation under the same limits as BIO_write, with one system call
// per pass over a plain socket: a framed writer sends its header words and
// its caller's data without gathering them first.  Returns the bytes
// written, 0 for an empty or unusable vector, -1 with the failure queued.
// Over any other chain it moves nothing, queues nothing and returns -2: the
// caller gathers the bytes and uses BIO_write (a TLS layer would make a
// record of every buffer).
#define BIO_C_DLSOCKET_WRITE_VEC 205
// parg: a DLSOCKET_MIN_RATE, or null to remove it.  From grace seconds on,
// the reads must bring at least bytes_per_second on average over every
// window of window seconds: a wait is cut at the end of its window, and a
// window that brought less fails the read with "transfer below minimum
// rate".  A peer that trickles a stream cannot hold its reader past the
// first short window, however long the deadline.  Writes are not counted.
#define BIO_C_SET_DLSOCKET_MIN_RATE 206

typedef struct {
  void *buf;
  int min;
  int max;
} DLSOCKET_SPAN;

// At most DLSOCKET_VEC_MAX buffers, together at most INT_MAX bytes.
#define DLSOCKET_VEC_MAX 16
typedef struct {
  const struct iovec *iov;
  int count;
} DLSOCKET_VEC;

typedef struct {
  long bytes_per_second;
  long window;  // seconds, at least 1
  long grace;   // seconds from now before the first window
} DLSOCKET_MIN_RATE;

// Non-zero means the caller gives up; called on every pass of a transfer.
typedef int (*DLSOCKET_CANCEL_CB)(void);

#define BIO_set_dlsocket_deadline(b, seconds) \
  BIO_ctrl((b), BIO_C_SET_DLSOCKET_DEADLINE, (long)(seconds), NULL)
#define BIO_set_dlsocket_timeout(b, seconds) \
  BIO_ctrl((b), BIO_C_SET_DLSOCKET_TIMEOUT, (long)(seconds), NULL)
#define BIO_set_dlsocket_cancel(b, callback) \
  BIO_ctrl((b), BIO_C_SET_DLSOCKET_CANCEL, 0, (void *)(callback))
#define BIO_set_dlsocket_wakeup(b, fd) \
  BIO_ctrl((b), BIO_C_SET_DLSOCKET_WAKEUP, (long)(fd), NULL)
#define BIO_set_dlsocket_min_rate(b, rate) \
  BIO_ctrl((b), BIO_C_SET_DLSOCKET_MIN_RATE, 0, (void *)(rate))
#define BIO_dlsocket_read_span(b, span) \
  BIO_ctrl((b), BIO_C_DLSOCKET_READ_SPAN, 0, (void *)(span))
#define BIO_dlsocket_write_vec(b, vec) \
  BIO_ctrl((b), BIO_C_DLSOCKET_WRITE_VEC, 0, (void *)(vec))

// The method table: BIO_new(BIO_s_dlsocket()), then BIO_push it on the
// socket, connect or TLS BIO.
const BIO_METHOD *BIO_s_dlsocket(void);

// Seconds of CLOCK_MONOTONIC, also stored through now when it is not null.
// Aborts the process if the clock cannot be read: no deadline would hold.
int64_t UTIL_monotonicTime(int64_t *now);

// A wake-up source shared by many filters.  Firing it makes the descriptor
// readable for good (it is never drained), so every filter that polls it,
// waiting now or later, ends with "operation canceled".  This is how a
// daemon stops all its connections at once: no signal has to reach the
// right thread, and no wait can miss the event.
//
// A new source (an eventfd, close-on-exec), or -1 with the system error
// queued.  The caller closes it once no filter uses it any more.
int DLSOCKET_newWakeup(void);
// Fires the source; safe in a signal handler.  1, or 0 (errno set).
int DLSOCKET_fireWakeup(int fd);

#ifdef __cplusplus
}
#endif

#endif
