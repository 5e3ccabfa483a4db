// Local datagram sockets to and from the monitoring daemons.  Results:
// the descriptor or -1, and 0 or -1 (core/monitormessage.h).  Monitoring
// sockets are non-blocking: a listener whose queue is full drops the
// datagram instead of stalling the sender.
#ifndef KAVO_CORE_UNIX_PROTO_H
#define KAVO_CORE_UNIX_PROTO_H

#include <netinet/in.h>
#include <stddef.h>

#include "core/monitormessage.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest socket path an address holds (without its NUL).
#define MOPO_MAX_PATH 107
// Receive buffer: a longer datagram is cut and then fails to decode.
#define MOPO_RECV_BUFFER 20000

// An unbound AF_UNIX datagram socket, prepared by UTIL_prepareSocket.
int MOPO_createSocket(void);
// An AF_UNIX socket of the type (SOCK_DGRAM, SOCK_STREAM) connected to
// path, prepared when prepare is non-zero.
int MOPO_connectUnixType(const char *path, int type, int prepare);
// MOPO_connectUnixType(path, SOCK_DGRAM, 1).
int MOPO_connectUnix(const char *path);
// A prepared AF_UNIX datagram socket bound to path; an old file of that
// name is removed first.
int MOPO_listenUnix(const char *path);

// Sends the bytes as one datagram to path, or with a null path on the
// connected socket.  A datagram that the listener's full queue would block
// is dropped, and that counts as sent.  A path longer than MOPO_MAX_PATH
// is refused ("pathname too long").
int MOPO_sendData(int fd, const char *path, const void *bytes, size_t length);
// MM_encode, then MOPO_sendData.
int MOPO_sendMessage(int fd, const MonitorMessage *message, const char *path);

// Waits until fd is readable: timeout <= 0 without limit, otherwise whole
// seconds.  *timed_out (may be null) becomes 1 when the time ran out, else
// 0.
int MOPO_selectForRead(int fd, int timeout, int *timed_out);
// Receives one datagram into *message.  With sender non-null the sender
// must be an IPv4 peer ("received invalid address" otherwise).  On failure
// *message is null.
int MOPO_recvFrom(int fd, MonitorMessage **message, struct in_addr *sender);
// MOPO_selectForRead, then MOPO_recvFrom unless the time ran out.  A time-
// out is success with *timed_out 1 and *message null.
int MOPO_readMessage(int fd, MonitorMessage **message, int timeout,
                     int *timed_out, struct in_addr *sender);

#ifdef __cplusplus
}
#endif

#endif
