// Web servers the HTTP tests talk to: the scripted peer http_peer.py for
// answers no real server sends, and a real lighttpd (HTTP and HTTPS, static
// files and python CGI scripts).  Each runs as a child for the life of its
// object.
#ifndef KAVO_TESTS_PROXYLIB_TRANSPORT_WEB_SERVERS_H
#define KAVO_TESTS_PROXYLIB_TRANSPORT_WEB_SERVERS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/testsupport.h"

namespace kavo::test {

// A free TCP port on 127.0.0.1, and whether something accepts on one.
int free_port();
bool accepts(int port);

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

// lighttpd serving www() on a plain and a TLS port: ".xml" files as
// text/xml, ".bin" as application/octet-stream, ".py" run as CGI scripts
// by /usr/bin/python3.  cert and key are PEM texts.
class Lighttpd {
 public:
  Lighttpd(const TempDir &dir, const std::string &cert_pem,
           const std::string &key_pem);
  const std::string &www() const { return www_; }
  std::string url(const std::string &path, bool tls = false) const;

 private:
  int http_port_, https_port_;
  std::string www_;
  ChildProcess process_;
};

}  // namespace kavo::test

#endif
