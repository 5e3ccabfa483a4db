// lighttpd as a test peer: the configuration comes from tools/lighttpd_conf.py
// (which the system harness uses too), lighttpd runs in the foreground as a
// child for the life of the object, and start() returns once every
// listener accepts.
#ifndef KAVO_TESTS_SUPPORT_LIGHTTPD_H
#define KAVO_TESTS_SUPPORT_LIGHTTPD_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/testsupport.h"

namespace kavo::test {

// What one lighttpd serves; the pairs are (name, value) in the order
// written.
struct LighttpdSite {
  std::string root;  // the document root
  std::string bind = "127.0.0.1";
  int port = 0;  // plain HTTP on bind:port
  std::string upload_dir;
  std::vector<std::pair<std::string, std::string>> cgi;  // pattern, program
  std::vector<std::pair<std::string, std::string>> mime;
  std::vector<std::pair<std::string, std::string>> env;
  // Added to env for clients on 127.0.0.1.
  std::vector<std::pair<std::string, std::string>> local_env;
  // Server settings such as "server.max-request-size"; digits are written
  // as numbers.
  std::vector<std::pair<std::string, std::string>> options;
  // More listeners, "ADDRESS:PORT": plain, TLS with a PEM file holding the
  // certificate and key, or TLS asking for a client certificate from ca
  // (not requiring one) and exporting it to CGI scripts.
  struct Listener {
    std::string address;
    int port = 0;
    std::string pem, ca;
  };
  std::vector<Listener> listeners;
};

class Lighttpd {
 public:
  Lighttpd() = default;
  // The usual web tree of the HTTP tests: dir/www on a plain and a TLS port
  // of 127.0.0.1, ".xml" files as text/xml, ".bin" as
  // application/octet-stream, ".py" run as CGI scripts by /usr/bin/python3.
  // cert_pem and key_pem are PEM texts.  Failing to start fails the test.
  Lighttpd(const TempDir &dir, const std::string &cert_pem,
           const std::string &key_pem);
  Lighttpd(const Lighttpd &) = delete;
  Lighttpd &operator=(const Lighttpd &) = delete;

  // Writes dir/lighttpd.conf for site and runs lighttpd with it (its
  // output and error log in dir); false when it did not come up, with
  // failure() saying why.
  bool start(const std::string &dir, const LighttpdSite &site);
  std::string failure() const;
  void stop() { process_.stop(); }
  pid_t pid() const { return process_.pid(); }

  // For the usual web tree.
  const std::string &www() const { return www_; }
  std::string url(const std::string &path, bool tls = false) const;

 private:
  ChildProcess process_;
  std::string dir_;
  std::string www_;
  int http_port_ = 0, https_port_ = 0;
};

}  // namespace kavo::test

#endif
