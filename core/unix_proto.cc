/*
 * Opens local datagram sockets and carries monitor messages over them. A descriptor is held by
 * kavo::Fd while it is being set up, so a failed step closes it, and it is released to the caller
 * only once it is complete. Outgoing messages are encoded to DER and sent as one datagram;
 * incoming ones pass through a poll with an optional time limit, then a single receive, then
 * decoding. The functions keep no state between calls, and failures are queued as errors before -1
 * is returned.
 */
#include "core/unix_proto.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <memory>
#include <optional>

#include "core/check.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"

namespace {

using kavo::require;

static_assert(sizeof(sockaddr_un{}.sun_path) == MOPO_MAX_PATH + 1,
              "a socket path and its NUL fill the address");

// Looks at no more than 108 bytes, so even an unterminated path is not read beyond that: a path of
// 107 bytes passes, one of 108 does not.
bool path_fits(const char *path) {
  return strnlen(path, MOPO_MAX_PATH + 1) <= MOPO_MAX_PATH;
}

// The address of a path that fits (path_fits); the peers expect the full
// address size as its length.
sockaddr_un makeAddress(const char *path) {
  // The zeroed structure supplies the terminating NUL, because strncpy stops one byte before the
  // end of sun_path and adds no NUL to a path of full length.
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return address;
}

// A socket of the family and type, prepared when asked; -1 on failure
// (a socket that cannot be prepared is closed).
int openSocket(int family, int type, bool prepare) {
  // Close-on-exec is set in the same call that creates the socket, so a fork and exec in another
  // thread cannot inherit the descriptor in between.
  kavo::Fd s(socket(family, type | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return KAVO_FAIL(-1, SYSerr(SYS_F_SOCKET, errno));
  if (prepare && !UTIL_prepareSocket(s.get()))
    return KAVO_FAIL(
        -1, UTILerr(UTIL_F_UTIL_PREPARE_SOCKET, UTIL_R_CANNOT_SET_NONBLOCK));
  return s.release();
}

const sockaddr *as_sockaddr(const sockaddr_un &address) {
  return reinterpret_cast<const sockaddr *>(&address);
}

// Does one send and repeats it only when a signal interrupts it. The raw count is returned with
// errno untouched, because MOPO_sendData tells a dropped datagram from a failure by errno.
ssize_t send_once(int fd, const char *path, const void *bytes, size_t length) {
  ssize_t n;
  if (path) {
    sockaddr_un address = makeAddress(path);
    do {
      n = sendto(fd, bytes, length, MSG_NOSIGNAL, as_sockaddr(address),
                 sizeof address);
    } while (n < 0 && errno == EINTR);
  } else {
    do {
      n = write(fd, bytes, length);
    } while (n < 0 && errno == EINTR);
  }
  return n;
}

}  // namespace

extern "C" {

int MOPO_createSocket(void) { return openSocket(AF_UNIX, SOCK_DGRAM, true); }

int MOPO_connectUnixType(const char *path, int type, int prepare) {
  require(path != nullptr, "MOPO_connectUnixType", "path != NULL");
  if (!path_fits(path))
    return KAVO_FAIL(
        -1, MOPOerr(MOPO_F_MOPO_CONNECT_UNIX, MOPO_R_PATHNAME_TOO_LONG));
  kavo::Fd s(openSocket(AF_UNIX, type, prepare != 0));
  // openSocket has already queued the reason, so nothing is added here.
  if (s.get() < 0) return -1;
  sockaddr_un address = makeAddress(path);
  int r;
  do {
    r = connect(s.get(), as_sockaddr(address), sizeof address);
  } while (r < 0 && errno == EINTR);
  // A prepared stream socket is non-blocking: its connection completes
  // later, which the caller's own wait sees.
  if (r < 0 && !(errno == EINPROGRESS && prepare))
    return KAVO_FAIL(-1, SYSerrPath(SYS_F_CONNECT, errno, path));
  return s.release();
}

int MOPO_connectUnix(const char *path) {
  return MOPO_connectUnixType(path, SOCK_DGRAM, 1);
}

int MOPO_listenUnix(const char *path) {
  require(path != nullptr, "MOPO_listenUnix", "path != NULL");
  if (!path_fits(path))
    return KAVO_FAIL(
        -1, MOPOerr(MOPO_F_MOPO_LISTEN_UNIX, MOPO_R_PATHNAME_TOO_LONG));
  // The socket is opened before the old file is removed, so running out of descriptors leaves the
  // existing path in place.
  kavo::Fd s(openSocket(AF_UNIX, SOCK_DGRAM, true));
  if (s.get() < 0) return -1;
  // A socket file left by an earlier listener would make bind fail; if it
  // cannot be removed, bind says why.
  unlink(path);
  sockaddr_un address = makeAddress(path);
  if (bind(s.get(), as_sockaddr(address), sizeof address) < 0)
    return KAVO_FAIL(-1, SYSerrPath(SYS_F_BIND, errno, path));
  return s.release();
}

int MOPO_sendData(int fd, const char *path, const void *bytes, size_t length) {
  require(fd >= 0, "MOPO_sendData", "fd >= 0");
  require(bytes != nullptr || length == 0, "MOPO_sendData", "bytes != NULL");
  // A cut path would name another file: never send there.
  if (path && !path_fits(path))
    return KAVO_FAIL(-1,
                     MOPOerr(MOPO_F_MOPO_SEND_DATA, MOPO_R_PATHNAME_TOO_LONG));
  errno = 0;
  ssize_t n = send_once(fd, path, bytes, length);
  if (n >= 0 && static_cast<size_t>(n) == length) return 0;
  // The listener's queue is full: the datagram is dropped and the sender
  // goes on rather than stall.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // A short count sets no errno, so it is reported as EMSGSIZE: the datagram did not go out whole.
  int err = n < 0 ? errno : EMSGSIZE;
  if (path)
    SYSerrPath(SYS_F_SENDTO, err, path);
  else
    SYSerr(SYS_F_WRITE, err);
  return -1;
}

int MOPO_sendMessage(int fd, const MonitorMessage *message, const char *path) {
  require(fd >= 0, "MOPO_sendMessage", "fd >= 0");
  require(message != nullptr, "MOPO_sendMessage", "message != NULL");
  unsigned char *der = nullptr;
  size_t length = 0;
  if (MM_encode(message, &der, &length) < 0) return -1;
  // The encoded buffer gets its owner before the send, so it is freed whether the send succeeds or
  // fails.
  kavo::OpenSSLPtr<> owned(der);
  return MOPO_sendData(fd, path, der, length);
}

int MOPO_selectForRead(int fd, int timeout, int *timed_out) {
  require(fd >= 0, "MOPO_selectForRead", "fd >= 0");
  if (timed_out) *timed_out = 0;
  // A negative value makes the poll wait without limit. Otherwise 5 seconds become 5000 ms, and
  // anything above 2147483 seconds is held at INT_MAX because the multiplication would overflow an
  // int.
  int timeout_ms = -1;
  if (timeout > 0)
    timeout_ms = timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
  switch (UTIL_pollOne(fd, POLLIN, -1, timeout_ms, nullptr)) {
    case UTIL_POLL_READY:
      return 0;
    case UTIL_POLL_TIMEOUT:
      if (timed_out) *timed_out = 1;
      return 0;
    default:
      return KAVO_FAIL(-1, SYSerr(SYS_F_SELECT, errno));
  }
}

int MOPO_recvFrom(int fd, MonitorMessage **message, struct in_addr *sender) {
  require(fd >= 0, "MOPO_recvFrom", "fd >= 0");
  require(message != nullptr, "MOPO_recvFrom", "message != NULL");
  *message = nullptr;
  unsigned char buffer[MOPO_RECV_BUFFER];
  sockaddr_storage from = {};
  // Goes in as the room available and comes back as the size of the sender's address, which the
  // check below relies on.
  socklen_t from_len = sizeof from;
  ssize_t n;
  do {
    n = recvfrom(fd, buffer, sizeof buffer, 0,
                 sender ? reinterpret_cast<sockaddr *>(&from) : nullptr,
                 sender ? &from_len : nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return KAVO_FAIL(-1, SYSerr(SYS_F_RECVFROM, errno));
  // Decoding comes before the sender check. If the sender is then refused, this owner frees the
  // message and *message stays null, but the datagram has already been taken from the queue.
  kavo::asn1::MonitorMessagePtr decoded(
      MM_decode(buffer, static_cast<size_t>(n)));
  if (!decoded) return -1;
  if (sender) {
    // A peer on an AF_UNIX socket fails this test, so callers reading such sockets must pass a
    // null sender.
    if (from_len != sizeof(sockaddr_in) || from.ss_family != AF_INET)
      return KAVO_FAIL(
          -1, MOPOerr(MOPO_F_DO_RECVFROM, MOPO_R_RECEIVED_INVALID_ADDRESS));
    *sender = reinterpret_cast<const sockaddr_in *>(&from)->sin_addr;
  }
  *message = decoded.release();
  return 0;
}

int MOPO_readMessage(int fd, MonitorMessage **message, int timeout,
                     int *timed_out, struct in_addr *sender) {
  require(fd >= 0, "MOPO_readMessage", "fd >= 0");
  require(message != nullptr, "MOPO_readMessage", "message != NULL");
  *message = nullptr;
  // Kept locally so that an expired wait is noticed even when the caller passes no timed_out. If
  // the wait itself fails, the caller's *timed_out is left unwritten.
  int expired = 0;
  if (MOPO_selectForRead(fd, timeout, &expired) < 0) return -1;
  if (timed_out) *timed_out = expired;
  if (expired) return 0;
  return MOPO_recvFrom(fd, message, sender);
}

}  // extern "C"
