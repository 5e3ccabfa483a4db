// The test directory: a real nsd serving a zone made from a small
// description (tools/dirzone.py describes the format) behind a caching
// resolver (unbound), as an organisation deploys it, or a scripted DNS
// server for answers no real server sends (tools/dnsscript.py).  Either
// answers on 127.0.0.1:53 inside private network and mount namespaces
// that the test process enters first, and /etc/resolv.conf is
// bind-mounted there to name it, so the system's resolver finds it while
// the host stays untouched.
#ifndef KAVO_TESTS_SUPPORT_DIRECTORY_H
#define KAVO_TESTS_SUPPORT_DIRECTORY_H

#include <sys/types.h>

#include <string>

namespace kavo::test {

// Moves the process into new network and mount namespaces (once; later
// calls do nothing) with loopback up and mounts private to it: the
// namespace runner's enter_namespaces_in_place (nsrun.h).  Call it before
// the process starts threads.  Throws when that fails.
void enter_private_namespaces();

// A server started with a pipe as its standard input: it serves until that
// pipe closes, which happens when the owner stops it and also when the
// test process ends in any way, so no server outlives its test.
struct LifelineChild {
  LifelineChild() = default;
  LifelineChild(LifelineChild &&other) noexcept;
  LifelineChild &operator=(LifelineChild &&other) noexcept;
  ~LifelineChild();
  // Closes the pipe and waits for the server (ends it after a few
  // seconds).
  void stop();

  pid_t pid = -1;
  int lifeline = -1;  // the write end of the server's standard input
};

// Starts argv (argv[1] names the tool in messages) and waits until it
// writes its first output, its sign that it serves.  Throws when it cannot
// start or ends first.
LifelineChild start_with_lifeline(const char *const argv[],
                                  int ready_milliseconds);

// nsd serving the description's zone, and the caching resolver in front
// of it, for the life of the object (and no longer than the test process),
// which also sets KAVO_DNS_ZONE to that zone.  Paths in the description
// are relative to dir (the test's own directory, where it keeps
// certificates).
class DirectoryServer {
 public:
  DirectoryServer(const std::string &dir, const std::string &description);
  ~DirectoryServer();
  DirectoryServer(const DirectoryServer &) = delete;
  DirectoryServer &operator=(const DirectoryServer &) = delete;
  const std::string &zone() const { return zone_; }

  // Serves description (same zone) from now on: nsd answers from it when
  // this returns; the resolver keeps answers it cached until their TTL
  // (the description's "ttl") runs out.  Throws when nsd does not reload.
  void replace(const std::string &description);

 private:
  std::string state_;
  std::string described_;
  std::string zone_;
  LifelineChild server_;  // dirserve.py serve, nsd's parent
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
  LifelineChild server_;
};

}  // namespace kavo::test

#endif
