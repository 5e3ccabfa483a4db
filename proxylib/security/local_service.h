// The client side of the local helper services (batch signing, mangling):
// one request and one answer per connection over a Unix stream socket below
// the top directory, every read and write under a deadline.  Each client
// reports failures in its own error library.
#ifndef KAVO_PROXYLIB_SECURITY_LOCAL_SERVICE_H
#define KAVO_PROXYLIB_SECURITY_LOCAL_SERVICE_H

#include <openssl/bio.h>
#include <stddef.h>

#include "core/ptr.h"

namespace kavo::local_service {

// How a client's library names the failures of a connection.
struct Errors {
  void (*raise)(int function, int reason, const char *file, int line);
  int function;
  int cannot_set_socket_name;
  int cannot_connect;
  int cannot_set_nonblock;
  int malloc_failure;
  bool connect_names_path;  // the socket's path as the connect error's data
};

// The deadline filter (timeout seconds, for each step and for the whole
// exchange) over a connected, non-blocking socket to the service at
// relative_path below the top directory; null (queued) on failure.
kavo::BioPtr connect(const char *relative_path, int timeout,
                     const Errors &errors);

// The whole of data written, or false.
bool write_all(BIO *bio, const void *data, size_t len);
// Exactly len bytes read into data, or false.
bool read_all(BIO *bio, void *data, size_t len);

}  // namespace kavo::local_service

#endif
