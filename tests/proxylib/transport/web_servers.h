// Web servers the HTTP tests talk to: the scripted peer http_peer.py for
// answers no real server sends, and a real lighttpd (tests/support) with
// the usual web tree.  Each runs as a child for the life of its object.
#ifndef KAVO_TESTS_PROXYLIB_TRANSPORT_WEB_SERVERS_H
#define KAVO_TESTS_PROXYLIB_TRANSPORT_WEB_SERVERS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/lighttpd.h"
#include "tests/support/testsupport.h"

namespace kavo::test {

// tests/proxylib/transport/http_peer.py, with TLS when a certificate and
// key (PEM files) are given; on port when it is not 0 (TLS only).
class HttpPeer {
 public:
  explicit HttpPeer(const std::string &cert = "", const std::string &key = "",
                    int port = 0);
  std::string url(const std::string &path, bool tls = false) const;
  int port() const { return port_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace kavo::test

#endif
