// The test directory: a real nsd serving a zone made from a small
// description (tools/dirzone.py describes the format), or a scripted DNS
// server for answers no real server sends (tools/dnsscript.py).  Either
// one listens on 127.0.0.1:53 inside private network and mount namespaces
// that the test process enters first, and /etc/resolv.conf is
// bind-mounted there to name it, so the system's resolver finds it while
// the host stays untouched.
#ifndef KAVO_TESTS_SUPPORT_DIRECTORY_H
#define KAVO_TESTS_SUPPORT_DIRECTORY_H

#include <sys/types.h>

#include <string>

namespace kavo::test {

// Moves the process into new network and mount namespaces (once; later
// calls do nothing) with loopback up and mounts private to it.  Call it
// before the process starts threads.  Throws when that fails (not root).
void enter_private_namespaces();

// nsd serving the description's zone for the life of the object, which
// also sets KAVO_DNS_ZONE to that zone.  Paths in the description are
// relative to dir (the test's own directory, where it keeps certificates).
class DirectoryServer {
 public:
  DirectoryServer(const std::string &dir, const std::string &description);
  ~DirectoryServer();
  DirectoryServer(const DirectoryServer &) = delete;
  DirectoryServer &operator=(const DirectoryServer &) = delete;
  const std::string &zone() const { return zone_; }

 private:
  std::string state_;
  std::string zone_;
};

// The scripted server answering from script (JSON text) until the object
// goes away.
class ScriptedDnsServer {
 public:
  ScriptedDnsServer(const std::string &dir, const std::string &script);
  ~ScriptedDnsServer();
  ScriptedDnsServer(const ScriptedDnsServer &) = delete;
  ScriptedDnsServer &operator=(const ScriptedDnsServer &) = delete;

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the server's standard input: it ends at EOF
};

}  // namespace kavo::test

#endif
