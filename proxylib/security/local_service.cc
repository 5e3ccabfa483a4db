/*
 * Opens a stream connection to a Unix socket and moves whole buffers through it. A client calls
 * connect first, which builds the address, connects the socket and puts the deadline filter on
 * top; the returned chain then goes to write_all and read_all. No state is kept between calls, and
 * connection failures are raised through the caller's own table of reasons.
 */
#include "proxylib/security/local_service.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/check.h"
#include "core/platform.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/transport/bio_dlsocket.h"

namespace kavo::local_service {

namespace {

// The largest piece handed to one BIO call (which takes an int).
constexpr size_t kIoPiece = size_t(1) << 30;
// Room for the top directory and the socket's relative path.
constexpr size_t kPathBufferSize = 4097;

// The function code comes from the client's table, while the file and line are those of this
// helper.
void raise(const Errors &errors, int reason) {
  errors.raise(errors.function, reason, OPENSSL_FILE, OPENSSL_LINE);
}

bool socket_address(const char *relative_path, const Errors &errors,
                    sockaddr_un *address, socklen_t *len, std::string *path) {
  char buf[kPathBufferSize];
  if (!UTIL_appendTopDir(buf, sizeof buf, relative_path))
    return KAVO_FAIL(false, raise(errors, errors.cannot_set_socket_name));
  *path = buf;
  // A cut path would name another socket.
  if (path->size() >= sizeof address->sun_path)
    return KAVO_FAIL(false, raise(errors, errors.cannot_set_socket_name),
                     KAVO_DATA("path too long: ", buf));
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // Copies the terminating NUL too. The length test above left room for it: where sun_path has 108
  // bytes, the longest accepted path has 107.
  memcpy(address->sun_path, path->c_str(), path->size() + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() +
                                1);
  return true;
}

}  // namespace

kavo::BioPtr connect(const char *relative_path, int timeout,
                     const Errors &errors) {
  sockaddr_un address;
  socklen_t address_len = 0;
  std::string path;
  if (!socket_address(relative_path, errors, &address, &address_len, &path))
    return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KAVO_FAIL(nullptr, SYSerr(SYS_F_SOCKET, errno));
  // With BIO_CLOSE the BIO closes the socket when it is freed. Only when this allocation fails
  // must the descriptor be closed by hand.
  kavo::BioPtr chain(BIO_new_socket(fd, BIO_CLOSE));
  if (!chain) {
    close(fd);
    return KAVO_FAIL(nullptr, raise(errors, errors.malloc_failure));
  }
  // Runs while the socket is still blocking. A non-blocking connect could return before the
  // connection is settled, and that would be taken for a failure here.
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address),
                address_len) != 0) {
    SYSerr(SYS_F_CONNECT, errno);
    if (errors.connect_names_path) ERR_add_error_data(1, path.c_str());
    return KAVO_FAIL(nullptr, raise(errors, errors.cannot_connect));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return KAVO_FAIL(nullptr, SYSerr(SYS_F_FCNTL, errno),
                     raise(errors, errors.cannot_set_nonblock));
  BIO *filter = BIO_new(BIO_s_dlsocket());
  if (!filter) return KAVO_FAIL(nullptr, raise(errors, errors.malloc_failure));
  // The filter becomes the head of the chain, so reads and writes on the returned BIO pass through
  // it before they reach the socket.
  chain.reset(BIO_push(filter, chain.release()));
  BIO_set_dlsocket_deadline(filter, timeout);
  BIO_set_dlsocket_timeout(filter, timeout);
  return chain;
}

// A short write counts as failure. A length of zero succeeds without touching the BIO.
bool write_all(BIO *bio, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    int n = static_cast<int>(std::min(len, kIoPiece));
    if (BIO_write(bio, p, n) != n) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(BIO *bio, void *data, size_t len) {
  char *p = static_cast<char *>(data);
  while (len > 0) {
    // A length of 3 GiB is read in three calls of 1 GiB, each of which fits an int.
    int n = static_cast<int>(std::min(len, kIoPiece));
    // Fewer bytes than asked for end the read, so data may be partly filled when the result is
    // false.
    if (BIO_read(bio, p, n) != n) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kavo::local_service
